/*
 * Checks that a run's state survives being saved to its workspace and restored from it. The usual
 * path is to open a context, restore a state, change it, persist it, and then compare the stored
 * checkpoint or a reopened run with what a conversion from scratch gives. The later tests aim at
 * the shortcuts on that path: item texts kept between saves, checkpoints stored as changes to the
 * last one, and frame metadata stored compacted and rebuilt from trace files. Contexts opened from
 * one fixture reach the same stored run, so a restore sees just what was persisted before it.
 */
#include "tavro_gepa/run/run_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "tavro_gepa/run/candidate_summaries.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/runtime/rollout_consumption.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
namespace sm = tavro_optimizer_platform::state_machine;

// Holds the directory, environment and configuration of one run. The run id and output directory
// stay fixed unless a test edits config_, so calling open() again reaches the same run; that is
// how the tests imitate a later process resuming it.
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the home and the output directory lie under the temporary directory, which keeps the
    // runs of different tests apart even though they share the id "run-p".
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-p";
    config.run.output_dir = dir_.path() / "runs";
    config_ = config;
  }
  // Uses config_ as it stands at the call, so a test that edits the configuration has to do so
  // before opening.
  Result<GepaRunContext> open() { return open_gepa_run_context(config_, {}, env_); }
  // Builds a new set of step inputs at each call. The train and heldout rows carry different ids,
  // 1 and 2, so a mix-up of the two would be visible in the stored cursor.
  GepaStepResources resources() {
    auto client = ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    GepaStepResources step{.container_client = std::move(*client),
                           .prompt_program = {},
                           .objective_set = {},
                           .train_rows = {Json::parse(R"({"id":1})")},
                           .minibatch_rows = {},
                           .reflection_rows = {},
                           .heldout_rows = {Json::parse(R"({"id":2})")},
                           .rollout_task_id = "task-1"};
    return step;
  }

  test_support::TempDir dir_;
  FakeEnv env_;
  TavroOptimizerConfig config_;
};

TEST_F(RunStateTest, FreshRunRestoresAnEmptyCursor) {
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  // Restoring is valid before anything has been saved. It gives a usable state with the configured
  // run id and sequence 0, meaning no checkpoint yet.
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->cursor.run_id, "run-p");
  EXPECT_EQ(state->cursor.phase, GepaCursorPhase::Initializing);
  EXPECT_TRUE(state->candidates.empty());
  EXPECT_EQ(state->usage, UsageTotals{});
  EXPECT_EQ(state->deployment_rule, "optimization_selected");
  EXPECT_EQ(state->checkpoint_sequence, 0u);
}

TEST_F(RunStateTest, RestorePersistTwiceAdvancesTheSequenceAndKeepsOnlyTheLastDetails) {
  // Each round opens the run anew, as a separate process would. Round 1 finds sequence 0 and
  // leaves 1; round 2 finds 1 and leaves 2.
  for (std::uint64_t round = 1; round <= 2; ++round) {
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->checkpoint_sequence, round - 1);
    // The machine is back at Initializing in round 2 although the cursor was stored in phase
    // SeedFullTrain: saving a cursor phase does not move the state machine.
    EXPECT_EQ(context->state_machine.state(), sm::OptimizerRunState::Initializing);
    // An id that names no candidate is written back as null.
    state->cursor.best_candidate_id = "gepa_missing";
    state->rollout_count = 10 * round;
    JsonObject details;
    // The two rounds use different keys so that replacing and merging can be told apart. The
    // cursor must end with {"second":true} alone; a merge would still hold "first".
    details[round == 1 ? "first" : "second"] = true;
    auto persisted = persist_gepa_run_state(*context, *state, resources(),
                                            GepaCursorPhase::SeedFullTrain, "completed",
                                            "step", std::move(details), env_);
    ASSERT_TRUE(persisted) << persisted.error().to_string();
    EXPECT_EQ(state->checkpoint_sequence, round);
  }
  auto context = open();
  ASSERT_TRUE(context);
  auto latest = context->workspace.latest_checkpoint("run-p", "gepa_cursor");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->sequence_number, 2u);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cursor.phase, GepaCursorPhase::SeedFullTrain);
  EXPECT_EQ(state->rollout_count, 20u);
  EXPECT_FALSE(state->cursor.best_candidate_id.has_value());
  EXPECT_EQ(state->cursor.metadata, Json::parse(R"({"second":true})"));
  // The history still has its single entry: neither reopening the run nor saving it adds one.
  EXPECT_EQ(state->cursor.state_history.size(), 1u);
  EXPECT_EQ(state->cursor.rollout_task_id, "task-1");
  EXPECT_EQ(state->cursor.train_rows, Json::parse(R"([{"id":1}])"));
  EXPECT_EQ(state->cursor.heldout_rows, Json::parse(R"([{"id":2}])"));
  EXPECT_TRUE(state->cursor.program.is_object());
}

TEST_F(RunStateTest, StateHistoryThatIsNotAnArrayIsAJsonErrorAndLeavesTheMachine) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(),
                                     GepaCursorPhase::SeedFullTrain, "completed",
                                     std::nullopt, {}, env_));
  // A stored cursor whose history is an object.
  state->cursor.state_history = Json::object();
  // Saved straight through save_gepa_cursor because persisting a state writes the machine's own
  // history, which would overwrite the damaged value before it reached the store.
  GepaCursorSave save;
  save.run_id = "run-p";
  save.phase = GepaCursorPhase::SeedFullTrain;
  save.status = "completed";
  ASSERT_TRUE(save_gepa_cursor(context->workspace, state->cursor, save, env_));
  // Copied before the failing restore, so the last check can show that the machine was not left
  // with a partly replaced history.
  auto before = context->state_machine.history();
  auto restored = restore_gepa_run_state(*context);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().error_code(), "tavro_optimizer_json_error");
  EXPECT_EQ(context->state_machine.history(), before);
}

// A registered seed whose id follows from its prompt. The same prompt gives the same id in every
// call, which lets tests build a candidate again and still match the frames stored for it.
CandidateRecord candidate(const std::string& prompt) {
  CandidateRecord c;
  c.payload.fields = {{"prompt", prompt}};
  c.candidate_id = tavro_gepa::candidate_id(c.payload);
  c.lever_bundle.schema_version = "lever_bundle.v1";
  c.lever_bundle.bundle_id = c.candidate_id;
  c.lever_bundle.values = {{"prompt", prompt}};
  c.lever_bundle.mutated_lever_ids = {"prompt"};
  c.source = "seed";
  c.status = "registered";
  return c;
}

TEST_F(RunStateTest, CandidatesAndIndicesRoundTripAndSelectionFallsBackInHeldout) {
  // The phase saved and whether a missing selection is then filled in. Both cases set the best
  // index to 1 and clear the selected one.
  struct Case {
    GepaCursorPhase phase;
    bool selected_is_best;
  };
  for (const Case& c :
       {Case{GepaCursorPhase::Heldout, true}, Case{GepaCursorPhase::Paused, false}}) {
    auto context = open();
    ASSERT_TRUE(context);
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    state->candidates = {candidate("a"), candidate("b")};
    // The index is stored as the id of the candidate it points to and looked up again on restore:
    // 1 becomes the id of "b", and that id becomes 1 again.
    state->best_candidate_index = 1;
    state->optimization_selected_candidate_index.reset();
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), c.phase, "completed",
                                       std::nullopt, {},
                                       env_));
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->candidates.size(), 2u);
    EXPECT_EQ(restored->candidates[1], state->candidates[1]);
    EXPECT_EQ(restored->cursor.best_candidate_id, state->candidates[1].candidate_id);
    EXPECT_EQ(restored->best_candidate_index, std::optional<std::size_t>(1));
    // Only the heldout phase falls back to the best candidate when no selection is stored. In the
    // paused phase the selection has to stay empty.
    EXPECT_EQ(restored->optimization_selected_candidate_index.has_value(), c.selected_is_best);
    // Cursor items carry an empty frame list whatever the candidate holds; frames are stored
    // outside the cursor.
    for (const Json& stored : restored->cursor.candidates) {
      EXPECT_EQ(stored["sensor_frames"], Json::array());
    }
  }
}

}  // namespace
}  // namespace tavro_gepa

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

// A completed training frame with fixed reward and usage (3 + 2 = 5 tokens). Only the ids vary,
// and the task id repeats the example id.
SensorFrame frame_of(const std::string& id, const std::string& candidate, const std::string& example) {
  SensorFrame f;
  f.schema_version = std::string(kSensorFrameSchema);
  f.sensor_frame_id = id;
  f.candidate_id = candidate;
  f.example_id = example;
  f.task_id = example;
  f.split = "train";
  f.evaluation_stage = "seed_full_train";
  f.reward = 0.5;
  f.status = "completed";
  f.usage = Json{{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
  return f;
}

// The checkpoint's candidates read the same whether the frames are left out of a candidate the
// caller cannot change or set aside in one it owns.
TEST(CheckpointCandidates, EitherFormLeavesTheSameValues) {
  CandidateRecord seed;
  seed.candidate_id = "a";
  seed.source = "seed";
  seed.train_scores = {RolloutScore{.example_id = "e1", .task_id = "e1", .reward = 0.5}};
  seed.sensor_frames = {frame_of("f1", "a", "e1"), frame_of("f2", "a", "e2")};
  CandidateRecord bare;
  bare.candidate_id = "b";
  std::vector<CandidateRecord> owned{seed, bare};
  // Being const, this copy takes the form that cannot touch its argument, while the call with
  // owned may take the form that sets the frames aside.
  const std::vector<CandidateRecord> kept = owned;
  const Json values = checkpoint_candidate_records(kept);
  EXPECT_EQ(values, checkpoint_candidate_records(owned));
  EXPECT_EQ(values[0]["sensor_frames"], Json::array());
  // The frames have to be back in the owned candidate after the call; a form that set them aside
  // for good would empty the caller's state at each save.
  EXPECT_EQ(owned[0].sensor_frames.size(), 2u);
}

class RunStateRecordsTest : public RunStateTest {};

TEST_F(RunStateRecordsTest, FramesComeBackFromTheWorkspaceAndRebuildTheLedger) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate("a");
  seed.train_reward = 0.5;
  seed.train_scores = {RolloutScore{.example_id = "e1", .task_id = "e1", .reward = 0.5}};
  seed.sensor_frames = {frame_of("f1", seed.candidate_id, "e1"),
                        frame_of("f2", seed.candidate_id, "e2")};
  // The candidate registry holds the frames, as the stage finishers leave it.
  std::vector<Json> registry = {record::to_json(seed)};
  // The cursor stores its candidates without frames, so the frames expected after the reopen have
  // to come from these rows, matched by candidate id. Candidate "b" has no row here and must come
  // back with none.
  ASSERT_TRUE(workspace::persist_candidate_registry(context->workspace, "run-p", registry));
  state->candidates = {seed, candidate("b")};
  ProposedCandidate proposal;
  proposal.payload = {{"prompt", "c"}};
  proposal.proposal_type = "frontier_variation";
  state->proposal_queue = {proposal};
  GepaActiveEvaluation active;
  active.stage = "heldout";
  active.candidate_id = seed.candidate_id;
  active.row_ids = {"h1"};
  state->active_evaluation = active;
  ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                     "completed", std::nullopt, {}, env_));

  auto latest = context->workspace.latest_checkpoint("run-p", "gepa_cursor");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->frontier_count, 1u);  // the seed with a train reward and scores
  auto stored = GepaCursor::from_json((*latest)->snapshot);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->candidates[0]["sensor_frames"], Json::array());
  // The two seed members are added when the cursor item is written. They are no fields of the
  // record, whose reader passes over them.
  EXPECT_TRUE(stored->candidates[0].contains("seed_rewards"));
  EXPECT_TRUE(stored->candidates[0].contains("seed_counts"));
  // The state's ledger was never filled, so the stored one is empty. The two records found after
  // the reopen can therefore only have been made from the two restored frames.
  EXPECT_EQ(stored->usage_ledger, Json::array());

  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto restored = restore_gepa_run_state(*reopened);
  ASSERT_TRUE(restored) << restored.error().to_string();
  ASSERT_EQ(restored->candidates.size(), 2u);
  ASSERT_EQ(restored->candidates[0].sensor_frames.size(), 2u);
  EXPECT_EQ(restored->candidates[0].sensor_frames[1].sensor_frame_id, "f2");
  EXPECT_TRUE(restored->candidates[1].sensor_frames.empty());
  ASSERT_EQ(restored->usage_ledger.size(), 2u);  // one per frame
  // The proposal queue and the active evaluation take the other way back: they are decoded from
  // the cursor itself and must equal what was set.
  EXPECT_EQ(restored->proposal_queue, state->proposal_queue);
  ASSERT_TRUE(restored->active_evaluation);
  EXPECT_EQ(*restored->active_evaluation, active);
}

// Every candidate of the cursor gets the frames the workspace stores for its id, whole and in
// their stored order, a candidate listed twice included (the reload hands its lists over
// instead of copying them).
TEST_F(RunStateRecordsTest, RestoreGivesEveryListedCandidateItsStoredFrames) {
  CandidateRecord a = candidate("a");
  a.sensor_frames = {frame_of("f1", a.candidate_id, "e1"), frame_of("f2", a.candidate_id, "e2")};
  CandidateRecord b = candidate("b");
  b.sensor_frames = {frame_of("f3", b.candidate_id, "e1")};
  CandidateRecord c = candidate("c");  // no frames stored
  struct Case {
    std::string name;
    std::vector<CandidateRecord> listed;
  };
  // The repeats are what matters here. If the first listing of "a" took the stored list by moving
  // it, the second would find it empty. In {b, a, b, a} each id is repeated, with the other in
  // between.
  for (const Case& test : {Case{"each once", {a, b, c}}, Case{"listed twice", {a, c, b, a}},
                           Case{"all twice", {b, a, b, a}}}) {
    auto context = open();
    ASSERT_TRUE(context);
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    std::vector<Json> registry = {record::to_json(a), record::to_json(b), record::to_json(c)};
    ASSERT_TRUE(workspace::persist_candidate_registry(context->workspace, "run-p", registry));
    state->candidates = test.listed;
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                       "completed", std::nullopt, {}, env_));

    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->candidates.size(), test.listed.size()) << test.name;
    // Compared by position, so frames handed to the wrong listing would show even though the total
    // number is right.
    for (std::size_t i = 0; i < test.listed.size(); ++i)
      EXPECT_EQ(restored->candidates[i].sensor_frames, test.listed[i].sensor_frames)
          << test.name << ", candidate " << i;
  }
}

// One state saved again and again, as an in-process run does: each save keeps the texts of the
// unchanged list items, and what it stores must be what converting everything anew gives.
TEST_F(RunStateRecordsTest, RepeatedSavesStoreWhatAFreshConversionStores) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate("a");
  seed.sensor_frames = {frame_of("f1", seed.candidate_id, "e1")};
  // The metadata is nested several levels deep on purpose. The steps below change one leaf at a
  // time, and a save that judged a frame by its size or its outer members would miss them.
  seed.sensor_frames[0].metadata = JsonObject{
      {"summary", Json{{"reward", 0.5}, {"achievement_deltas", {{"wood", 1}}}}},
      {"rollout_trace", Json{{"rollout_id", "r1"},
                             {"summary", {{"reward", 0.5}, {"turn_count", 3}}},
                             {"outcome", {{"status", "completed"}}},
                             {"events", Json::array({{{"kind", "step"}}})}}}};
  state->candidates = {seed, candidate("b")};
  // Makes a record whose fields follow from the sequence, so no two are alike: sequence 3 gives
  // generation 3 and a rollout count of 30.
  auto stop_record = [&](std::uint64_t sequence) {
    auto record = stopper::StopperStateRecord::from_input(
        {.generation = sequence, .status = "within_budget", .sequence_number = sequence,
         .reason = "evaluation completed", .candidate_id = std::nullopt,
         .evaluation_stage = std::nullopt, .rollout_count = 10 * sequence,
         .metadata = {{"stage", Json("candidate_minibatch")}}},
        env_);
    EXPECT_TRUE(record) << record.error().to_string();
    return *record;
  };
  // A frame's metadata changed deep inside, its candidate keeping its size. The frame holds
  // its metadata as a value, so a change puts in an edited copy.
  auto edit_metadata = [](GepaRunState& s, const std::function<void(JsonObject&)>& edit) {
    // Reached through mutable_at, which marks the candidate as changed. A save keeps the texts of
    // unmarked items, so the mark is what gets the edited frame written.
    SensorFrame& frame = s.candidates.mutable_at(0).sensor_frames[0];
    JsonObject metadata = frame.metadata.value();
    edit(metadata);
    frame.metadata = metadata;
  };
  auto edit_trace = [&](GepaRunState& s, const std::function<void(Json&)>& edit) {
    edit_metadata(s, [&](JsonObject& metadata) { edit(metadata["rollout_trace"]); });
  };
  // The steps build on each other, and their order and indices belong together. The candidates go
  // from [a, b] to [a, b, c], lose the middle one to become [a, c], and later gain d. A step
  // inserted in between has to leave the indices used after it valid.
  const std::vector<std::function<void(GepaRunState&)>> changes = {
      [](GepaRunState&) {},
      [](GepaRunState& s) { s.candidates.mutable_at(0).status = "accepted"; },
      [&](GepaRunState& s) {
        // The candidate now has two frames, and the loop gives the so far empty ledger one entry
        // for each of them.
        s.candidates.mutable_at(0).sensor_frames.push_back(frame_of("f2", seed.candidate_id, "e2"));
        for (const SensorFrame& frame : s.candidates[0].sensor_frames)
          s.usage_ledger.push_back(usage::UsageLedgerRecord::from_sensor_frame(frame));
      },
      [](GepaRunState& s) { s.candidates.push_back(candidate("c")); },
      [](GepaRunState& s) { s.candidates.mutable_all().erase(s.candidates.mutable_all().begin() + 1); },
      [](GepaRunState& s) {
        // Two lists change in one step: a candidate's frame in place, and the ledger from two
        // entries to one. Later steps rely on that one entry being there.
        s.candidates.mutable_at(0).sensor_frames[0].reward = 0.25;
        s.usage_ledger.mutable_all().pop_back();
      },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t["summary"]["turn_count"] = 4; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t["outcome"]["status"] = "failed"; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t["events"][0]["kind"] = "stop"; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t["outcome"]["reward_info"] = Json{{"env", 1}}; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t["outcome"] = "unknown"; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t.erase("summary"); }); },
      [&](GepaRunState& s) {
        // Changes the summary that lies beside the trace in the metadata; the steps before it
        // edited the trace itself.
        edit_metadata(s, [](JsonObject& m) { m["summary"]["achievement_deltas"]["wood"] = 2; });
      },
      [&](GepaRunState& s) { edit_metadata(s, [](JsonObject& m) { m["extra"] = true; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t = "gone"; }); },
      [&](GepaRunState& s) { edit_trace(s, [](Json& t) { t = 7; }); },
      // Changes marked on one candidate, the others unchanged.
      [](GepaRunState& s) { s.candidates.mutable_back().status = "rejected_minibatch"; },
      [](GepaRunState& s) {
        // The new candidate is changed before any save has seen it, so the append and the mark
        // fall on the same item within one step.
        s.candidates.push_back(candidate("d"));
        s.candidates.mutable_at(s.candidates.size() - 1).train_reward = 0.5;
      },
      [](GepaRunState& s) { s.candidates.mutable_at(1).acceptance_metadata["note"] = "x"; },
      [](GepaRunState& s) {
        // Gives the candidate at index 1, which is c, both a train reward and train scores, the
        // pair behind the frontier count of 1 in the earlier test. The check after the loop needs
        // that count to move between steps.
        CandidateRecord& scored = s.candidates.mutable_at(1);
        scored.train_reward = 0.75;
        scored.train_scores = {RolloutScore{.example_id = "e1", .task_id = "e1", .reward = 0.75}};
      },
      [](GepaRunState& s) {
        s.candidates.mutable_at(0).status = "accepted";  // as it already is
      },
      // Changes anywhere: a reordered and a replaced list.
      [](GepaRunState& s) {
        // Turns [a, c, d] into [d, c, a]. The items are the same, but each index except the middle
        // one now holds another, so texts kept by position would be wrong.
        auto& all = s.candidates.mutable_all();
        std::reverse(all.begin(), all.end());
      },
      [&](GepaRunState& s) { s.candidates = {candidate("e"), seed}; },
      // The usage ledger: an entry changed in place, entries appended, a whole new ledger.
      [](GepaRunState& s) { s.usage_ledger.mutable_at(0).cost_usd = 0.125; },
      [&](GepaRunState& s) {
        // Entry 0 is appended again as a copy, which gives a ledger with equal entries at
        // different places. The next step then keeps just the last of the three.
        s.usage_ledger.push_back(usage::UsageLedgerRecord::from_sensor_frame(seed.sensor_frames[0]));
        s.usage_ledger.push_back(s.usage_ledger[0]);
      },
      [](GepaRunState& s) { s.usage_ledger = {s.usage_ledger.back()}; },
      // The stopper states: records appended, one changed in place, one dropped, a whole new
      // list.
      [&](GepaRunState& s) { s.stopper_states.push_back(stop_record(1)); },
      [&](GepaRunState& s) {
        // Two records in one step, making three. The following steps change the middle one and
        // then drop the last.
        s.stopper_states.push_back(stop_record(2));
        s.stopper_states.push_back(stop_record(3));
      },
      [](GepaRunState& s) { s.stopper_states.mutable_at(1).status = "max_rollouts_reached"; },
      [](GepaRunState& s) { s.stopper_states.mutable_all().pop_back(); },
      [&](GepaRunState& s) {
        // The record is appended and then edited before the save; what gets stored has to be the
        // edited form.
        s.stopper_states.push_back(stop_record(4));
        s.stopper_states.mutable_back().metadata["stage"] = "heldout";
      },
      [&](GepaRunState& s) { s.stopper_states = {stop_record(5)}; },
      // The evaluation in progress: started, grown by a frame and a score, a group, none.
      [&](GepaRunState& s) {
        // The evaluation names its candidate by index alone here, leaving the id unset, so the
        // optional members are written in both their forms over the steps.
        GepaActiveEvaluation evaluation;
        evaluation.stage = "candidate_minibatch";
        evaluation.candidate_index = 0;
        evaluation.row_ids = {"e1", "e2"};
        s.active_evaluation = evaluation;
      },
      [&](GepaRunState& s) {
        // Grows the evaluation the way one finished rollout does: a frame, a score, the reward sum
        // and the rollout count move together.
        s.active_evaluation->sensor_frames.push_back(frame_of("f3", seed.candidate_id, "e1"));
        s.active_evaluation->scores.push_back({.example_id = "e1", .task_id = "t1", .reward = 0.75});
        s.active_evaluation->reward_sum = 0.75;
        s.active_evaluation->rollout_count = 1;
      },
      [&](GepaRunState& s) {
        // Adds a member to the evaluation while its own frame and score stay in place, so both
        // places that can hold frames are filled in one save.
        GepaActiveCandidateEvaluation member;
        member.candidate_id = seed.candidate_id;
        member.sensor_frames = {frame_of("f4", seed.candidate_id, "e2")};
        s.active_evaluation->stage = "heldout";
        s.active_evaluation->candidate_evaluations = {member};
      },
      // A group's members added, grown, changed in place and dropped, its rows cleared.
      [&](GepaRunState& s) {
        // A copy of member 0 under another id. The group then has members 0 and 1, which the next
        // two steps change separately.
        GepaActiveCandidateEvaluation member = s.active_evaluation->candidate_evaluations[0];
        member.candidate_id = "b";
        s.active_evaluation->candidate_evaluations.push_back(member);
      },
      [&](GepaRunState& s) {
        GepaActiveCandidateEvaluation& member =
            s.active_evaluation->candidate_evaluations.mutable_at(1);
        member.sensor_frames.push_back(frame_of("f5", "b", "e1"));
        member.scores.push_back({.example_id = "e1", .task_id = "t1", .reward = 0.5});
        member.rollout_count = 1;
      },
      [](GepaRunState& s) {
        // The frame already has the reward 0.5 from frame_of, so the member is marked as changed
        // although its content stays the same.
        s.active_evaluation->candidate_evaluations.mutable_at(0).sensor_frames[0].reward = 0.5;
      },
      [](GepaRunState& s) {
        // Dropping the first member moves "b" from index 1 to index 0, so a text kept for index 0
        // no longer fits.
        auto& members = s.active_evaluation->candidate_evaluations.mutable_all();
        members.erase(members.begin());
      },
      [](GepaRunState& s) {
        s.active_evaluation->row_ids.clear();
        s.active_evaluation->next_row_index = 0;
      },
      [](GepaRunState& s) { s.active_evaluation.reset(); },
      // Pushed to the cursor's values beside the list, as the run's end does.
      [&](GepaRunState& s) {
        // The same record goes into the state's list and into the cursor's values. The save must
        // not add it to the cursor a second time; the comparison of state->cursor.stopper_states
        // below would show a repeat.
        s.stopper_states.push_back(stop_record(6));
        s.cursor.stopper_states.push_back(s.stopper_states.back().serialize());
      },
  };
  // These counters prove that the shortcuts were taken. Without them the loop would also pass if
  // each save wrote its whole cursor.
  std::size_t stored_as_changes = 0;
  std::size_t evaluation_as_changes = 0;  // stored as the changes of its own members
  std::set<std::uint64_t> frontier_counts;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i](*state);
    // Adds a copy of the last entry with a new message, so the history grows at each step without
    // the test having to find a permitted transition.
    auto history = context->state_machine.history();
    history.push_back(history.back());
    history.back().message = "step " + std::to_string(i);
    context->state_machine.restore_history(std::move(history));
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                       "completed", std::nullopt, {}, env_));
    {
      // From the third save on a step stores its cursor as the changes to the last one.
      auto select = context->workspace.connection().prepare(
          "SELECT snapshot_json FROM checkpoints ORDER BY sequence_number DESC LIMIT 1");
      ASSERT_TRUE(select && *select->step());
      stored_as_changes += std::string_view(*select->column_text(0))
                               .find("tavro.optimizer.checkpoint_changes.v1") != std::string_view::npos;
      // The table comes with the first changes row.
      auto changes = context->workspace.connection().prepare(
          "SELECT changes_json FROM checkpoint_changes ORDER BY sequence_number DESC LIMIT 1");
      if (changes && *changes->step())
        evaluation_as_changes += std::string_view(*changes->column_text(0))
                                     .find("\"objects\":{\"active_evaluation\"") !=
                                 std::string_view::npos;
    }
    auto whole = context->workspace.latest_checkpoint_with_snapshot_text("run-p", "gepa_cursor");
    ASSERT_TRUE(whole && *whole) << whole.error().to_string();
    const std::string text((*whole)->snapshot_text());
    const Json stored = Json::parse(text);
    // Parsing the text and writing it again has to give the same bytes. This catches pieces joined
    // in the wrong key order or with another spelling, which a comparison of values would let
    // through.
    EXPECT_EQ(write_canonical(stored), text);
    // Copying into a plain vector leaves the list's kept texts behind, so the expected value is
    // converted from the records alone.
    std::vector<CandidateRecord> fresh = state->candidates;
    EXPECT_EQ(stored["candidates"], checkpoint_candidate_records(fresh));
    Json ledger = Json::array();
    for (const auto& entry : state->usage_ledger) ledger.push_back(entry.serialize());
    EXPECT_EQ(stored["usage_ledger"], ledger);
    // Each of these expected values is built from the live state or the machine, never from the
    // cursor, so a stale kept text cannot end up on both sides of the comparison.
    EXPECT_EQ(stored["state_history"], sm::history_to_json(context->state_machine.history()));
    Json stoppers = Json::array();
    for (const auto& record : state->stopper_states) stoppers.push_back(record.serialize());
    EXPECT_EQ(stored["stopper_states"], stoppers);
    EXPECT_EQ(state->cursor.stopper_states, stoppers) << "the values the run's end writes";
    EXPECT_EQ(stored["active_evaluation"],
              state->active_evaluation ? record::to_json(*state->active_evaluation) : Json());
    auto latest = context->workspace.latest_checkpoint("run-p", "gepa_cursor");
    ASSERT_TRUE(latest && latest->has_value());
    // The counts are stored beside the snapshot and are checked against the state too, since a
    // save that skips unchanged items still has to get the totals right.
    EXPECT_EQ((*latest)->candidate_count, state->candidates.size());
    EXPECT_EQ((*latest)->frontier_count, frontier_members(state->candidates).size());
    frontier_counts.insert((*latest)->frontier_count);
  }
  // A single value here would mean that the frontier never changed during the steps and that its
  // count was hardly tested.
  EXPECT_GE(frontier_counts.size(), 2u);
  // The bounds leave room for steps that store a whole cursor, as the first two saves do.
  EXPECT_GT(stored_as_changes, changes.size() / 2);
  EXPECT_GE(evaluation_as_changes, 3u);
}

// A rest point after saves that kept the candidates' texts hands them to the store one at a
// time: its row and objects are what storing the whole cursor's text gives.
TEST_F(RunStateRecordsTest, ARestPointStoresTheRowItsWholeTextStores) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate("a");
  seed.sensor_frames = {frame_of("f1", seed.candidate_id, "e1")};
  state->candidates = {seed, candidate("b")};
  state->usage_ledger.push_back(usage::UsageLedgerRecord::from_sensor_frame(seed.sensor_frames[0]));
  // Reads what a save leaves behind: the checkpoint's id, its snapshot, its record, and the
  // digests of the stored candidate objects. The digests are sorted first, so the joined string
  // does not depend on the order in which they were stored.
  auto row = [&] {
    auto select = context->workspace.connection().prepare(
        "SELECT checkpoint_id, snapshot_json, checkpoint_json, (SELECT group_concat(digest) FROM "
        "(SELECT digest FROM candidate_objects ORDER BY digest)) FROM checkpoints ORDER BY "
        "sequence_number DESC LIMIT 1");
    EXPECT_TRUE(select && *select->step());
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) out.emplace_back(*select->column_text(i));
    return out;
  };
  struct Save {
    GepaCursorPhase phase;
    std::function<void(GepaRunState&)> change;
  };
  // The Heldout saves build up kept texts; the Paused and Completed ones are the rest points whose
  // rows are compared. By the first rest point one candidate has been added since the start, one
  // changed, and one more is added in that same step. The Heldout save after it shows that keeping
  // texts goes on past a rest point.
  const Save saves[] = {
      {GepaCursorPhase::Heldout, [](GepaRunState&) {}},
      {GepaCursorPhase::Heldout, [](GepaRunState& s) { s.candidates.push_back(candidate("c")); }},
      {GepaCursorPhase::Heldout,
       [](GepaRunState& s) { s.candidates.mutable_at(1).status = "accepted"; }},
      {GepaCursorPhase::Paused, [](GepaRunState& s) { s.candidates.push_back(candidate("d")); }},
      {GepaCursorPhase::Heldout, [](GepaRunState&) {}},
      {GepaCursorPhase::Completed,
       [](GepaRunState& s) { s.candidates.mutable_at(0).train_reward = 0.5; }},
  };
  for (const Save& save : saves) {
    SCOPED_TRACE(std::string(as_str(save.phase)) + " " + std::to_string(state->candidates.size()));
    save.change(*state);
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), save.phase, "completed",
                                       std::nullopt, {}, env_));
    if (save.phase == GepaCursorPhase::Heldout) continue;
    const std::vector<std::string> stored = row();
    auto whole = context->workspace.latest_checkpoint_with_snapshot_text("run-p", "gepa_cursor");
    ASSERT_TRUE(whole && *whole) << whole.error().to_string();
    // The stored snapshot refers to its candidates as objects rather than spelling them out, which
    // is why the digests are part of the comparison.
    EXPECT_NE(stored[1].find("candidate_object"), std::string::npos);
    // The same row written again from the whole text, its candidates converted afresh, as the
    // store writes a whole cursor.
    Json snapshot = Json::parse((*whole)->snapshot_text());
    std::vector<CandidateRecord> fresh = state->candidates;
    // Replaced by a fresh conversion, so the rewritten row does not simply repeat texts that came
    // out of the row under test.
    snapshot["candidates"] = checkpoint_candidate_records(fresh);
    // Uses the record that was read back, so the row compared next belongs to the same checkpoint
    // and differs only in how its text was produced.
    ASSERT_TRUE(context->workspace.record_checkpoint("run-p", (*whole)->record,
                                                     write_canonical(snapshot)));
    EXPECT_EQ(row(), stored);
  }
}

TEST_F(RunStateRecordsTest, TaskRowsKeptBetweenSavesStoreWhatTheStepsRowsAre) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  // Each pair is equal as values, or the same, or different; the stored text follows the rows
  // of the saving step whichever it is.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"w":2})", R"({"id":1,"w":2})"},
      {R"({"id":1,"w":2})", R"({"id":1,"w":2.0})"},
      {R"({"id":1,"w":0.0})", R"({"id":1,"w":-0.0})"},
      {R"({"id":1,"w":[1,{"a":true}]})", R"({"id":1,"w":[1,{"a":false}]})"},
      {R"({"id":1})", R"({"id":1,"w":null})"},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    for (const char* row : {first, second}) {
      GepaStepResources step = resources();
      // The second row stays the same throughout, so each save has one row that may change next to
      // one that does not.
      step.train_rows = {Json::parse(row), Json::parse(R"({"id":3})")};
      ASSERT_TRUE(persist_gepa_run_state(*context, *state, step, GepaCursorPhase::Heldout,
                                         "completed", std::nullopt, {}, env_));
      auto whole = context->workspace.latest_checkpoint_with_snapshot_text("run-p", "gepa_cursor");
      ASSERT_TRUE(whole && *whole) << whole.error().to_string();
      // Compared as texts, because a comparison of values would accept 2 where 2.0 was given.
      EXPECT_EQ(write_canonical(Json::parse((*whole)->snapshot_text())["train_rows"]),
                write_canonical(Json(step.train_rows)));
    }
  }
}

// A state restored in a fresh context keeps the texts of its own saves: items marked as
// changed, whether they changed or not, and unmarked ones store what a fresh conversion stores.
TEST_F(RunStateRecordsTest, SavesAfterARestoreInAFreshContextStoreWhatAFreshConversionStores) {
  {
    // The first context and its state live only in this block, so the restore after it starts
    // without any texts kept from these saves.
    auto context = open();
    ASSERT_TRUE(context);
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    state->candidates = {candidate("a"), candidate("b")};
    for (int i = 0; i < 3; ++i) {
      // The reward goes 0, 0.25, 0.5. Three saves are made because a cursor can be stored as
      // changes from the third on, so the restore may have to start from such a row.
      state->candidates.mutable_at(1).train_reward = 0.25 * i;
      ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                         "completed", std::nullopt, {}, env_));
    }
  }
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state) << state.error().to_string();
  ASSERT_EQ(state->candidates.size(), 2u);
  // Mixes real changes, marks without a change, and untouched items. The third candidate appears
  // in the sixth step, and only then does the last step's index 2 exist.
  const std::vector<std::function<void(GepaRunState&)>> changes = {
      [](GepaRunState&) {},
      [](GepaRunState& s) { (void)s.candidates.mutable_at(0); },  // marked, not changed
      [](GepaRunState& s) { s.candidates.mutable_at(0).status = "accepted"; },
      [](GepaRunState& s) { s.candidates.mutable_at(1).train_reward = 0.125; },
      [](GepaRunState& s) { (void)s.candidates.mutable_at(1); },
      [](GepaRunState& s) { s.candidates.push_back(candidate("c")); },
      [](GepaRunState& s) { s.candidates.mutable_at(0).status = "accepted"; },  // as it is
      [](GepaRunState& s) { s.candidates.mutable_at(2).status = "rejected_minibatch"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i](*state);
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                       "completed", std::nullopt, {}, env_));
    auto whole = context->workspace.latest_checkpoint_with_snapshot_text("run-p", "gepa_cursor");
    ASSERT_TRUE(whole && *whole) << whole.error().to_string();
    const Json stored = Json::parse((*whole)->snapshot_text());
    // Plain copies again, so the expected items owe nothing to the texts kept since the restore.
    std::vector<CandidateRecord> fresh = state->candidates;
    EXPECT_EQ(stored["candidates"], checkpoint_candidate_records(fresh));
  }
}

// The state history is kept as the texts of its entries and only the new ones are converted
// while the machine's history just grows; whatever the machine does to it, the stored cursor's
// history is the machine's.
// A candidate's stamp changes exactly when the list may have changed it, so a reader that
// keeps something made from an item (the proposer request's texts) makes it again only then;
// a save, which sets the frames aside and puts them back, changes none.
TEST_F(RunStateRecordsTest, StampsChangeWithTheItemsAndNotWithASave) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate("a");
  seed.sensor_frames = {frame_of("f1", seed.candidate_id, "e1")};
  state->candidates.push_back(seed);
  state->candidates.push_back(candidate("b"));
  // Takes the list as const, so reading the stamps cannot mark anything, and returns them as
  // numbers that can be compared after the list has changed.
  auto stamps = [&](const CandidateList& list) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.stamp(i));
    return out;
  };
  // One change and, for each item the list holds afterwards, whether its stamp is expected to be
  // new. The length of renewed doubles as the expected size of the list.
  struct Step {
    std::string change;
    std::function<void(GepaRunState&)> apply;
    std::vector<bool> renewed;
  } steps[] = {
      {"a save", [&](GepaRunState& s) {
         ASSERT_TRUE(persist_gepa_run_state(*context, s, resources(), GepaCursorPhase::Heldout,
                                            "completed", "step", {}, env_));
       }, {false, false}},
      {"one item changed", [](GepaRunState& s) { s.candidates.mutable_at(1).status = "accepted"; },
       {false, true}},
      {"an item added", [](GepaRunState& s) { s.candidates.push_back(candidate("c")); },
       {false, false, true}},
      {"a change anywhere", [](GepaRunState& s) { s.candidates.mutable_all(); },
       {true, true, true}},
      {"a whole new list", [](GepaRunState& s) {
         // The contents are equal, yet all stamps are renewed: a plain vector assigned as a whole
         // carries no word of which items stayed the same.
         s.candidates = std::vector<CandidateRecord>(s.candidates.all());
       }, {true, true, true}},
      {"a copy", [](GepaRunState& s) { s = GepaRunState(s); }, {false, false, false}},
  };
  // The steps run on one state, so the third item added midway is there for all later ones. The
  // copy in the last step has to keep the stamps, as its items are unchanged.
  for (const Step& step : steps) {
    const std::vector<std::uint64_t> before = stamps(state->candidates);
    step.apply(*state);
    const std::vector<std::uint64_t> after = stamps(state->candidates);
    ASSERT_EQ(after.size(), step.renewed.size()) << step.change;
    for (std::size_t i = 0; i < after.size(); ++i) {
      // Zero is refused for added items as well, which have no earlier stamp to be compared with.
      EXPECT_NE(after[i], 0u) << step.change;
      if (i < before.size()) {
        EXPECT_EQ(after[i] != before[i], step.renewed[i]) << step.change << " " << i;
      }
    }
  }
}

// A candidate's cursor item and its snapshot summary are the texts their values write, byte for
// byte, and hold the candidate's seed rewards once: the item's part is the summary's own text,
// made again only when the candidate's stamp moves. A member of another name or depth that
// spells the seed rewards' key does not move where they go.
TEST_F(RunStateRecordsTest, ACandidatesItemAndSummaryHoldItsSeedRewardsOnce) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  // The four candidates cover the sources of seed rewards: frames from two stages, frames beside
  // misleading metadata, scores without frames, and a candidate with neither.
  CandidateRecord framed = candidate("a");
  framed.sensor_frames = {frame_of("f1", framed.candidate_id, "e1"),
                          frame_of("f2", framed.candidate_id, "e2")};
  framed.sensor_frames[1].evaluation_stage = "candidate_minibatch";
  framed.train_reward = 0.5;
  CandidateRecord spelled = candidate("b");
  spelled.sensor_frames = {frame_of("f3", spelled.candidate_id, "e1")};
  // Spells the key as a nested member and inside a string, and the acceptance score holds it once
  // more. Finding the place for the rewards by searching the text for the key would hit one of
  // these.
  spelled.acceptance_metadata = {{"seed_rewards", Json{{"seed_counts", 1}}},
                                 {"note", "\"seed_rewards\":[]"}};
  spelled.acceptance_score = Json{{"seed_rewards", Json::array()}};
  CandidateRecord scored = candidate("c");
  scored.train_scores = {RolloutScore{.example_id = "e1", .task_id = "e1", .reward = 0.25}};
  state->candidates = {framed, spelled, scored, candidate("d")};
  for (std::size_t i = 0; i < state->candidates.size(); ++i) {
    SCOPED_TRACE(i);
    const CandidateRecord& c = state->candidates[i];
    // The item comes in two pieces: its own text, and a stretch of the summary's text that belongs
    // at a given place in it. append_to joins them, and the result has to match the text written
    // from the whole value.
    const CheckpointItemText item = checkpoint_candidate_text(*state, i);
    std::string text;
    item.append_to(text);
    EXPECT_EQ(text, write_canonical(checkpoint_candidate_value(c)));
    const auto summary = kept_candidate_summary(*state, i);
    EXPECT_EQ(summary->text, write_canonical(candidate_summary(c)));
    EXPECT_EQ(summary->digest, object_digest(summary->text));
    // The addresses are compared, not the contents: the item has to point into the kept summary
    // instead of holding a copy of it.
    ASSERT_EQ(item.shared.get(), &summary->text);
    EXPECT_EQ(std::string_view(summary->text).substr(item.from, item.length),
              write_canonical(candidate_seed_rewards(c)));
    // The two lengths add up exactly, so the seed rewards are not spelled a second time in the
    // item's own piece.
    EXPECT_EQ(item.own.size() + item.length, text.size());
    // The same kept object comes back while the stamp stands still; equal contents in a new object
    // would not pass.
    EXPECT_EQ(kept_candidate_summary(*state, i), summary) << "made again with the same stamp";
  }
  const auto before = kept_candidate_summary(*state, 0);
  // Adding a frame through mutable_at moves the stamp. The summary has to be made again, and a
  // newly built item has to point into the new one, not the old.
  state->candidates.mutable_at(0).sensor_frames.push_back(
      frame_of("f4", framed.candidate_id, "e3"));
  const CheckpointItemText item = checkpoint_candidate_text(*state, 0);
  EXPECT_NE(kept_candidate_summary(*state, 0), before);
  EXPECT_EQ(item.shared.get(), &kept_candidate_summary(*state, 0)->text);
  std::string text;
  item.append_to(text);
  EXPECT_EQ(text, write_canonical(checkpoint_candidate_value(state->candidates[0])));
}

// An item's text compares as the text it spells, whole or with a part of a shared text in it.
// A save writes a list's changes at the length the list states for them, whichever items
// changed, came or went, the same index changed more than once, or ten of them.
TEST(CheckpointListTexts, TheChangesAreAsLongAsTheyAreStated) {
  using Items = std::vector<Json>;
  // The items are JSON already, so the conversion the list asks for has nothing to do.
  const auto identity = [](const Json& value) { return value; };
  struct Step {
    const char* what;
    std::function<void(Items&)> change;
    // Whether saved() follows the step. When it does not, the next update still measures its
    // changes against the last saved list, as after a save that did not go through.
    bool stored;
  };
  // Two unsaved steps in a row matter most. From the saved three items, index 1 is changed, then
  // changed again with a fourth item added, then the last two go. What must be written is the
  // difference between the saved three and the remaining two, not the steps between. Ten more then
  // make twelve, which brings in two-digit indices.
  const std::vector<Step> steps = {
      {"nothing changed", [](Items&) {}, true},
      {"one changed", [](Items& items) { items[1] = Json{{"a", "changed"}}; }, false},
      {"and again, with one appended",
       [](Items& items) {
         items[1] = Json{{"a", "again"}};
         items.push_back(Json::array({1, 2}));
       },
       false},
      {"the last two gone", [](Items& items) { items.resize(items.size() - 2); }, true},
      {"ten appended",
       [](Items& items) {
         for (int i = 0; i < 10; ++i) items.push_back(Json{{"n", i}});
       },
       true},
      {"the eleventh changed", [](Items& items) { items[10] = "x"; }, true},
      {"all gone", [](Items& items) { items.clear(); }, true},
  };
  Items items = {Json{{"a", 1}}, Json{{"a", 2}}, Json{{"a", 3}}};
  CheckpointListText list;
  // True means that there is nothing saved to build on, so the whole text is needed. After saved()
  // the updates below return false, and changes are enough.
  ASSERT_TRUE(list.update(items, identity));  // the first save's whole text
  list.saved();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(items);
    EXPECT_FALSE(list.update(items, identity));
    std::string changes = "{";
    list.write_changes(changes);
    // The brace placed in the string beforehand is not part of the stated length, hence the
    // subtraction. The length has to be exact, because it is known before the changes are written.
    EXPECT_EQ(changes.size() - 1, list.changes_bytes()) << changes;
    if (step.stored) list.saved();
  }
}

TEST(CheckpointItemTexts, CompareAsTheTextsTheySpell) {
  // The two arrays begin at offsets 2 and 9 and are 5 characters long each; the letters around
  // them show up in a result if an offset is off.
  const auto shared = std::make_shared<const std::string>("xx[1,2]yy[1,3]");
  // The same characters in another string object. Two parts have to compare equal by what they
  // spell, even when they point into different strings.
  const auto copy = std::make_shared<const std::string>(*shared);
  auto whole = [](std::string own) {
    CheckpointItemText text;
    text.own = std::move(own);
    return text;
  };
  // Here at is the offset in the own text where the shared piece goes, and from is where that
  // piece begins in the shared text. With own {"r":} and at 5, the five characters {"r": come
  // first, then [1,2] from offset 2, then the closing brace.
  auto part = [](std::string own, std::size_t at, std::shared_ptr<const std::string> of,
                 std::size_t from) {
    CheckpointItemText text;
    text.own = std::move(own);
    text.shared = std::move(of);
    text.at = at;
    text.from = from;
    text.length = 5;
    return text;
  };
  // The unequal cases differ in one respect each: the shared stretch, the own text, or the place
  // of insertion. The one inserted at 6 spells {"r"}:[1,2], which has the same length and the same
  // characters as {"r":[1,2]} in another order.
  struct Case {
    CheckpointItemText a;
    CheckpointItemText b;
    bool equal;
  } cases[] = {
      {whole("{\"r\":[1,2]}"), whole("{\"r\":[1,2]}"), true},
      {whole("{\"r\":[1,2]}"), part("{\"r\":}", 5, shared, 2), true},
      {part("{\"r\":}", 5, shared, 2), part("{\"r\":}", 5, shared, 2), true},
      {part("{\"r\":}", 5, shared, 2), part("{\"r\":}", 5, copy, 2), true},
      {part("{\"r\":}", 5, shared, 2), part("{\"r\":}", 5, shared, 9), false},
      {part("{\"r\":}", 5, shared, 2), part("{\"s\":}", 5, shared, 2), false},
      {part("{\"r\":}", 5, shared, 2), part("{\"r\"}:", 6, shared, 2), false},
      {whole("{\"r\":[1,2]}"), whole("{\"r\":[1,3]}"), false},
      {whole("{\"r\":[1,2]}"), part("{\"r\":}", 5, shared, 9), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
    // Checked both ways round because the two sides may be held in different forms, one whole and
    // one in parts.
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
  }
  std::string out;
  part("{\"r\":}", 5, shared, 2).append_to(out);
  EXPECT_EQ(out, "{\"r\":[1,2]}");
}

TEST_F(RunStateRecordsTest, AStateHistoryThatGrowsOrIsReplacedReachesTheStoredCursor) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  auto& machine = context->state_machine;
  using S = sm::OptimizerRunState;
  using T = sm::OptimizerTransitionTrigger;
  // The machine's history is one entry long at first and four after the third and fourth changes.
  // From there it is altered without growing, which a save that looks just at the length would not
  // notice.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"as opened", [] {}},
      {"unchanged", [] {}},
      {"one transition",
       [&] { ASSERT_TRUE(machine.transition(S::Ready, T::ContainerReady, "r", {}, env_)); }},
      {"two more", [&] {
         ASSERT_TRUE(machine.transition(S::Proposing, T::ProposerStarted, "p", {}, env_));
         ASSERT_TRUE(machine.transition(S::Ready, T::ProposerFinished, "f", {}, env_));
       }},
      {"an early entry rewritten", [&] {
         auto history = machine.history();
         // The entry at index 1 exists thanks to the transition made two steps earlier. Length and
         // last entry stay as they were, so neither is enough to tell that the kept texts are out
         // of date.
         history[1].message = "rewritten";
         machine.restore_history(std::move(history));
       }},
      {"replaced by a copy of the same length", [&] {
         auto copy = machine;
         auto history = copy.history();
         // Only the last entry differs, and it reaches the machine through assignment of a whole
         // other machine rather than through a change to its own history.
         history.back().details = {{"from", Json("copy")}};
         copy.restore_history(std::move(history));
         machine = copy;
       }},
      {"shortened", [&] {
         auto history = machine.history();
         // Removes the return to Ready, leaving the start of the proposer as the last entry. That
         // makes the following ProposerFinished transition possible again, and the history returns
         // to its former length with a different end.
         history.pop_back();
         machine.restore_history(std::move(history));
       }},
      {"grown again",
       [&] { ASSERT_TRUE(machine.transition(S::Ready, T::ProposerFinished, "q", {}, env_)); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                       "completed", std::nullopt, {}, env_));
    auto whole = context->workspace.latest_checkpoint_with_snapshot_text("run-p", "gepa_cursor");
    ASSERT_TRUE(whole && *whole) << whole.error().to_string();
    EXPECT_EQ(Json::parse((*whole)->snapshot_text())["state_history"],
              sm::history_to_json(machine.history()));
  }
}

TEST_F(RunStateRecordsTest, RecordsThatDoNotDecodeFailTheRestore) {
  for (const char* key : {"active_evaluation", "proposal_queue", "usage_ledger", "stopper_states"}) {
    auto context = open();
    ASSERT_TRUE(context);
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state) << key << ": " << state.error().to_string();
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::SeedFullTrain,
                                       "completed", std::nullopt, {}, env_));
    // The active evaluation is a single value and the others are lists, so the wrong item is
    // placed where a record is expected while a list stays a list.
    Json bad = std::string_view(key) == "active_evaluation" ? Json(5) : Json::array({5});
    Json snapshot = state->cursor.to_json();
    snapshot[key] = bad;
    // The cursor itself still reads, since it holds these members as plain JSON. The failure has
    // to come later, when restoring turns them into typed records.
    auto cursor = GepaCursor::from_json(snapshot);
    ASSERT_TRUE(cursor) << key;
    GepaCursorSave save{.run_id = "run-p", .phase = GepaCursorPhase::SeedFullTrain,
                        .status = "completed", .reason = std::nullopt, .metadata = {},
                        .frontier_count = 0, .member_texts = {}, .candidate_count = {},
                        .member_lists = {}, .saved_texts = nullptr, .whole = false,
                        .active_evaluation_text = std::nullopt, .member_objects = {},
                        .own_texts = {}};
    // Saved directly, because persisting the state would write its own well-formed records in
    // place of the bad one.
    ASSERT_TRUE(save_gepa_cursor(context->workspace, *cursor, save, env_));
    auto restored = restore_gepa_run_state(*context);
    ASSERT_FALSE(restored) << key;
    EXPECT_EQ(restored.error().error_code(), "tavro_optimizer_json_error") << key;
    // Put a good cursor back for the next key.
    ASSERT_TRUE(save_gepa_cursor(context->workspace, state->cursor, save, env_));
  }
}

TEST_F(RunStateRecordsTest, AsyncModesAddThePipelineEntriesAndHooksRun) {
  struct Case {
    std::optional<GepaPipelineMode> mode;
    bool pipeline_entries;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{GepaPipelineMode::AsyncPipelined, true}}) {
    config_.gepa.pipeline.mode = c.mode;
    // Each case gets its own output directory. The run id is the same in both, so with a shared
    // one the second case would resume the run of the first.
    config_.run.output_dir = dir_.path() / (c.pipeline_entries ? "async" : "serial");
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    int refreshed = 0;
    // The hook is set before the persist it is to take part in. It writes 7 into the state, and
    // finding that 7 in the saved metadata shows that it ran before the metadata was put together.
    context->persist_hooks.refresh_async_pipeline_state = [&](GepaRunContext&, GepaRunState& s) {
      ++refreshed;
      s.cursor.pipeline_state.pool_version = 7;
      return Result<void>{};
    };
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    JsonObject details;
    // Uses a name that the pipeline entries use too. In the async mode the caller's text gives way
    // to the pipeline's object; without a mode it is kept. The entry "kept" collides with nothing
    // and survives in both.
    details["pipeline"] = "caller";
    details["kept"] = 1;
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::SeedFullTrain,
                                       "completed", std::nullopt, std::move(details), env_));
    const Json& metadata = state->cursor.metadata;
    EXPECT_EQ(metadata["kept"], 1);
    // Exactly once for a save in the async mode, and not at all when no pipeline mode is set.
    EXPECT_EQ(refreshed, c.pipeline_entries ? 1 : 0);
    if (c.pipeline_entries) {
      EXPECT_TRUE(metadata["pipeline"].is_object());
      EXPECT_EQ(metadata["pipeline_state"]["pool_version"], 7);
      EXPECT_EQ(metadata["pipeline_state"]["rollout_resilience"]["last_failure_rate"], 0.0);
    } else {
      EXPECT_EQ(metadata["pipeline"], "caller");
      EXPECT_FALSE(metadata.contains("pipeline_state"));
    }
  }
}


// A rollout's frame as the run makes it: built from the container's answer, its trace written
// to its file.
SensorFrame rollout_frame(const GepaRunContext& context, const std::string& candidate_id,
                          const Json& row, const Json& response) {
  // The frame is made first and its trace attached second, because the trace's file is named after
  // the frame's id. The file under rollout_traces is what later lets the metadata be made whole
  // again.
  auto frame = SensorFrame::from_rollout_response(candidate_id, row, "seed_full_train", response);
  EXPECT_TRUE(frame) << frame.error().to_string();
  EXPECT_TRUE(attach_rollout_trace_artifact(context.artifact_paths, *frame));
  return std::move(*frame);
}

// Reads the frame's row straight from the table. A restore would make a compacted frame whole and
// so hide the form it was stored in. An id without a row fails the expectation here.
std::string frame_row_text(GepaRunContext& context, const std::string& frame_id) {
  auto statement = context.workspace.connection().prepare(
      "SELECT frame_json FROM sensor_frames WHERE sensor_frame_id = ?1");
  EXPECT_TRUE(statement && statement->bind(1, frame_id) && statement->step().value_or(false));
  return std::string(statement->column_text(0).value_or(""));
}

// Rollout answers whose frames are made from their traces alone: a summary or none, reward
// details or none, nulls, numbers of every kind.
struct FrameCase {
  std::string name;
  Json response;
};
// The smallest answer the cases start from: an id, a status and a reward, with no summary, details
// or trace.
const Json& plain_answer() {
  static const Json base = Json::parse(R"({"rollout_id":"r","status":"completed",
      "reward_info":{"outcome_reward":0.75}})");
  return base;
}
std::vector<FrameCase> frame_cases() {
  const Json& base = plain_answer();
  auto with = [&](const char* extra) {
    Json out = base;
    // A merge patch goes into objects member by member, so reward_info keeps its outcome_reward of
    // 0.75 when a case adds details. A null member in a patch removes that name, while an array
    // replaces the old value as a whole, nulls inside it included.
    out.merge_patch(Json::parse(extra));
    return out;
  };
  return {
      {"plain", base},
      {"summary and details",
       with(R"({"summary":{"prediction":"billing","expected":"billing","turn_count":2},
                "reward_info":{"details":{"backend":"exact","score":0.1,"big":18446744073709551615,
                                          "tiny":1e-300,"neg":-3}}})")},
      {"an empty summary", with(R"({"summary":{},"reward_info":{"details":[1,2.5,"x"]}})")},
      {"nulls and a trace",
       with(R"({"summary":{"note":null,"turn_count":1},"metadata":{"k":null},
                "trace":{"event_history":[{"type":"tool_call","tool_call":{"name":"lookup"}},
                                          {"type":"message","text":"é ✓ \u0001"}]},
                "reward_info":{"details":{"nested":{"a":null,"b":[null,{"c":1.0}]}}}})")},
  };
}

// Candidate "a" with a frame of each case, then one whose metadata holds a member its trace
// does not give.
CandidateRecord candidate_with_case_frames(const GepaRunContext& context,
                                           const std::vector<FrameCase>& cases) {
  CandidateRecord seed = candidate("a");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every row has its own id, so each frame comes from a different example.
    Json row = {{"id", "row-" + std::to_string(i)}, {"split", "train"}, {"input", cases[i].name}};
    seed.sensor_frames.push_back(rollout_frame(context, seed.candidate_id, row, cases[i].response));
  }
  SensorFrame extra = rollout_frame(context, seed.candidate_id, {{"id", "row-extra"}}, plain_answer());
  JsonObject metadata = extra.metadata.value();
  // One member that cannot be worked out from the trace is enough to rule out compacting the
  // frame. This frame is added last, so the tests recognize it by an index equal to cases.size().
  metadata["generation"] = 3;
  extra.metadata = metadata;
  seed.sensor_frames.push_back(extra);
  return seed;
}

// The frames a run makes from its rollouts are stored with their metadata compacted, as the
// run's end leaves them, and a resume makes them whole again from their traces' files, byte for
// byte: whatever the answer holds (a summary or none, reward details or none, nulls, numbers of
// every kind). A frame whose metadata holds more than its trace gives is stored whole.
TEST_F(RunStateRecordsTest, FramesStoredCompactedComeBackWholeFromTheirTraceFiles) {
  const std::vector<FrameCase> cases = frame_cases();
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate_with_case_frames(*context, cases);
  // Writes the frame rows before the cursor is saved; the resume below reads its frames from them.
  ASSERT_TRUE(persist_candidate_snapshot(context->workspace, "run-p", seed));
  for (std::size_t i = 0; i < seed.sensor_frames.size(); ++i) {
    const std::string stored = frame_row_text(*context, seed.sensor_frames[i].sensor_frame_id);
    // Only the extra frame is expected whole. The two markers are opposites: a compacted row
    // carries storage_compacted, and a whole one still holds the raw_response.
    const bool whole = i == cases.size();
    EXPECT_EQ(stored.find("storage_compacted") == std::string::npos, whole) << i;
    EXPECT_EQ(stored.find("raw_response") != std::string::npos, whole) << i;
  }
  state->candidates = {seed};
  ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::SeedFullTrain,
                                     "completed", std::nullopt, {}, env_));

  {
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->candidates.size(), 1u);
    const auto& frames = restored->candidates[0].sensor_frames;
    ASSERT_EQ(frames.size(), seed.sensor_frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The texts are compared before the frames so that a difference in key order or number
      // spelling counts as a failure, even where the values are equal.
      EXPECT_EQ(*frames[i].metadata.text(), *seed.sensor_frames[i].metadata.text())
          << (i < cases.size() ? cases[i].name : "extra");
      EXPECT_EQ(frames[i], seed.sensor_frames[i]) << i;
    }
  }

  // A trace file that is not the one its frame refers to fails the resume, naming the file; a
  // file removed (as a storage compaction removes the traces) leaves the frame as stored.
  const SensorFrame& first = seed.sensor_frames[0];
  const auto file = context->artifact_paths.run_dir / "rollout_traces" /
                    (first.sensor_frame_id + ".json");
  // The file is still valid JSON but not the trace the frame refers to. It must be refused, not
  // taken for missing, as otherwise a wrong trace would pass into the metadata unnoticed.
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  {
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().to_string().find(file.filename().string()), std::string::npos)
        << restored.error().to_string();
  }
  std::filesystem::remove(file);
  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto restored = restore_gepa_run_state(*reopened);
  ASSERT_TRUE(restored) << restored.error().to_string();
  const SensorFrame& kept = restored->candidates[0].sensor_frames[0];
  // The expected value is worked out from the whole frame still in memory, so it does not depend
  // on what was stored.
  EXPECT_EQ(*kept.metadata.text(), *artifact_sensor_frame(first).metadata.text());
  EXPECT_EQ(artifact_sensor_frame(kept), kept) << "compacting a compacted frame changes nothing";
}

// Sets the bound on the frames' whole metadata a run state holds for its scope.
struct HeldFrameBound {
  // The bound is reached by reference and applies beyond this test, so the old value is kept here
  // and put back by the destructor, also when a failed ASSERT returns early.
  explicit HeldFrameBound(std::size_t bytes) : kept(std::exchange(held_frame_metadata_bytes(), bytes)) {}
  ~HeldFrameBound() { held_frame_metadata_bytes() = kept; }
  std::size_t kept;
};

// Past the bound on the frames' metadata a save holds, the oldest frames made from their traces
// let go of their whole metadata, which every read then makes again from the trace's file, byte
// for byte, and the frame's compacted form and projections are the ones of its whole metadata;
// a frame whose metadata holds more than its trace gives keeps it. A trace file that is not the
// one the frame refers to, or is gone, gives the compacted form, as a resume leaves such a frame.
TEST_F(RunStateRecordsTest, FramesPastTheBoundLetGoOfTheirWholeMetadataAndReadTheSame) {
  const std::vector<FrameCase> cases = frame_cases();
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  CandidateRecord seed = candidate_with_case_frames(*context, cases);
  // Copied before the save, as that is what makes the state's frames let go. These copies supply
  // the expected texts.
  const std::vector<SensorFrame> whole = seed.sensor_frames;
  ASSERT_TRUE(persist_candidate_snapshot(context->workspace, "run-p", seed));
  state->candidates = {seed};
  {
    // With a bound of zero any whole metadata is too much, so the outcome does not hang on how
    // large the frames happen to be.
    const HeldFrameBound none(0);
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(),
                                       GepaCursorPhase::SeedFullTrain, "completed", std::nullopt,
                                       {}, env_));
  }
  const std::vector<SensorFrame>& frames = state->candidates[0].sensor_frames;
  ASSERT_EQ(frames.size(), whole.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string name = i < cases.size() ? cases[i].name : "extra";
    // A non-null result marks a frame that has let go of its metadata. The extra frame must keep
    // its own, because the trace's file could not give back the added member.
    EXPECT_EQ(let_go_metadata(frames[i]) != nullptr, i < cases.size()) << name;
    // The read goes through the same accessor as for a frame that holds its metadata, so callers
    // need not know which kind they have.
    EXPECT_EQ(*frames[i].metadata.text(), *whole[i].metadata.text()) << name;
    EXPECT_EQ(frames[i], whole[i]) << name;
    EXPECT_TRUE(metadata_made_from_trace(frames[i]) == metadata_made_from_trace(whole[i])) << name;
    EXPECT_EQ(artifact_sensor_frame(frames[i]), artifact_sensor_frame(whole[i])) << name;
    Json projections = Json::object(), expected = Json::object();
    // The projections start from empty objects on both sides, so they show just what is derived
    // from the metadata.
    put_artifact_metadata_projections(frames[i], projections);
    put_artifact_metadata_projections(whole[i], expected);
    EXPECT_EQ(projections, expected) << name;
  }
  // A resume lets go of them as it makes them whole.
  {
    // The bound has to be lowered again, since the one above ended with its block. The resume
    // rebuilds each frame and lets go of it at once, so both sides of that are tested together.
    const HeldFrameBound none(0);
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->candidates.size(), 1u);
    const std::vector<SensorFrame>& read = restored->candidates[0].sensor_frames;
    ASSERT_EQ(read.size(), whole.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(let_go_metadata(read[i]) != nullptr, i < cases.size()) << i;
      EXPECT_EQ(*read[i].metadata.text(), *whole[i].metadata.text()) << i;
    }
  }

  const auto trace_file = [&](const SensorFrame& frame) {
    return context->artifact_paths.run_dir / "rollout_traces" / (frame.sensor_frame_id + ".json");
  };
  ASSERT_TRUE(write_file_atomic(trace_file(frames[0]), "{}"));
  std::filesystem::remove(trace_file(frames[1]));
  // Reading after the files were altered shows that the metadata is fetched when it is asked for.
  // A wrong file and a missing one give the same result here, the compacted form, whereas a resume
  // refuses the wrong one.
  for (std::size_t i : {0, 1})
    EXPECT_EQ(*frames[i].metadata.text(), *artifact_sensor_frame(whole[i]).metadata.text()) << i;
}

// Sets the bound on the whole metadata the evaluation in progress holds for its scope.
struct HeldEvaluationFrameBound {
  // This bound is separate from the one on the candidates' frames, so a test can lower one and
  // leave the other. It is put back in the same way.
  explicit HeldEvaluationFrameBound(std::size_t bytes)
      : kept(std::exchange(held_evaluation_frame_metadata_bytes(), bytes)) {}
  ~HeldEvaluationFrameBound() { held_evaluation_frame_metadata_bytes() = kept; }
  std::size_t kept;
};

// The evaluation in progress (a group's members, or one candidate's own frames) holds the whole
// metadata of its frames within a bound too: past it a save lets the oldest go of theirs, the
// checkpoint stores those frames compacted, and a resume makes them whole again from their
// traces' files, byte for byte, or leaves a frame whose file is gone compacted. A frame whose
// metadata holds more than its trace gives is stored whole.
TEST_F(RunStateRecordsTest, AnEvaluationInProgressStoresFramesPastItsBoundCompacted) {
  const std::vector<FrameCase> cases = frame_cases();
  // The second round resumes the run that the first one left and replaces its candidates and
  // evaluation. Building the frames again also writes their trace files again.
  for (const bool grouped : {true, false}) {
    SCOPED_TRACE(grouped ? "a group" : "one candidate");
    auto context = open();
    ASSERT_TRUE(context);
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    const std::vector<SensorFrame> whole = candidate_with_case_frames(*context, cases).sensor_frames;
    GepaActiveEvaluation evaluation;
    evaluation.stage = std::string(kStageHeldout);
    if (grouped) {
      // Both members name the same candidate and split the five frames into two and three, so the
      // compacted ones lie in both members and the whole one at the end of the second.
      GepaActiveCandidateEvaluation first, second;
      first.candidate_id = second.candidate_id = "a";
      first.sensor_frames.assign(whole.begin(), whole.begin() + 2);
      second.sensor_frames.assign(whole.begin() + 2, whole.end());
      evaluation.candidate_evaluations = {first, second};
    } else {
      evaluation.candidate_id = "a";
      evaluation.sensor_frames = whole;
    }
    // Kept apart from the state, to show later that letting go of metadata leaves the evaluation
    // equal to what was given.
    const GepaActiveEvaluation given = evaluation;
    state->candidates = {candidate("a")};
    state->active_evaluation = evaluation;
    // Puts the evaluation's own frames first and the members' after them. Just one of the two is
    // filled in each round, so the result lines up with whole index by index.
    const auto frames_of = [&](const GepaActiveEvaluation& e) {
      std::vector<SensorFrame> out = e.sensor_frames;
      for (const GepaActiveCandidateEvaluation& member : e.candidate_evaluations)
        out.insert(out.end(), member.sensor_frames.begin(), member.sensor_frames.end());
      return out;
    };
    // Gives the latest checkpoint's stored text as it is, before a restore could rebuild any
    // frame.
    const auto stored_text = [&] {
      auto statement = context->workspace.connection().prepare(
          "SELECT checkpoint_json FROM checkpoints ORDER BY sequence_number DESC LIMIT 1");
      EXPECT_TRUE(statement && statement->step().value_or(false));
      return std::string(statement->column_text(0).value_or(""));
    };
    const auto count = [](const std::string& text, std::string_view what) {
      std::size_t n = 0;
      // Counts the occurrences in the raw text, which tells how many frames were stored compacted
      // without decoding the cursor.
      for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
      return n;
    };
    // Within the bound the frames are held and stored whole.
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                       "running", std::nullopt, {}, env_));
    for (const SensorFrame& frame : frames_of(*state->active_evaluation))
      EXPECT_EQ(let_go_metadata(frame), nullptr);
    EXPECT_EQ(count(stored_text(), "sensor_frame_artifact_summary"), 0u);
    {
      // The evaluation has not been changed since the save above; only the bound differs. The save
      // still has to store the affected frames anew in their compacted form.
      const HeldEvaluationFrameBound none(0);
      ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources(), GepaCursorPhase::Heldout,
                                         "running", std::nullopt, {}, env_));
    }
    const std::vector<SensorFrame> held = frames_of(*state->active_evaluation);
    ASSERT_EQ(held.size(), whole.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(let_go_metadata(held[i]) != nullptr, i < cases.size()) << i;
      EXPECT_EQ(*held[i].metadata.text(), *whole[i].metadata.text()) << i;
    }
    EXPECT_EQ(*state->active_evaluation, given) << "letting go changes no content";
    const std::string text = stored_text();
    // One summary for each case frame, in the group as well as in the single form. The extra frame
    // adds none and accounts for the one raw_response.
    EXPECT_EQ(count(text, "sensor_frame_artifact_summary"), cases.size()) << text;
    EXPECT_EQ(count(text, "raw_response"), 1u) << "only the frame holding more than its trace";

    // The second bound is read while no override is in force, so it is the ordinary one. Under
    // zero the rebuilt frames let go again at once; under the ordinary bound they stay in memory
    // whole. The content read has to be the same either way.
    for (const std::size_t bound : {std::size_t{0}, held_evaluation_frame_metadata_bytes()}) {
      const HeldEvaluationFrameBound kept(bound);
      auto reopened = open();
      ASSERT_TRUE(reopened);
      auto restored = restore_gepa_run_state(*reopened);
      ASSERT_TRUE(restored) << restored.error().to_string();
      ASSERT_TRUE(restored->active_evaluation);
      // Equality covers the scores, rows and members besides the frames, so the compacted storage
      // may not disturb anything else in the evaluation.
      EXPECT_EQ(*restored->active_evaluation, given);
      const std::vector<SensorFrame> read = frames_of(*restored->active_evaluation);
      ASSERT_EQ(read.size(), whole.size());
      for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(*read[i].metadata.text(), *whole[i].metadata.text()) << i;
        EXPECT_EQ(let_go_metadata(read[i]) != nullptr, bound == 0 && i < cases.size()) << i;
      }
    }

    // A trace file gone leaves its frame as stored: compacted.
    std::filesystem::remove(context->artifact_paths.run_dir / "rollout_traces" /
                            (whole[0].sensor_frame_id + ".json"));
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto restored = restore_gepa_run_state(*reopened);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_TRUE(restored->active_evaluation);
    // The first frame is the plain case in both forms, and the one whose file was just removed.
    // The resume still succeeds and hands it back in the form it was stored in.
    const SensorFrame kept = frames_of(*restored->active_evaluation)[0];
    EXPECT_EQ(*kept.metadata.text(), *artifact_sensor_frame(whole[0]).metadata.text());
  }
}

}  // namespace
}  // namespace tavro_gepa
