#include "tavro_gepa/run/run_state.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
namespace sm = tavro_optimizer_platform::state_machine;

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-p";
    config.run.output_dir = dir_.path() / "runs";
    config_ = config;
  }
  Result<GepaRunContext> open() { return open_gepa_run_context(config_, {}, env_); }

  test_support::TempDir dir_;
  FakeEnv env_;
  TavroOptimizerConfig config_;
};

TEST_F(RunStateTest, FreshRunRestoresAnEmptyCursor) {
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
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
  for (std::uint64_t round = 1; round <= 2; ++round) {
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->checkpoint_sequence, round - 1);
    EXPECT_EQ(context->state_machine.state(), sm::OptimizerRunState::Initializing);
    // An id that names no candidate is written back as null.
    state->cursor.best_candidate_id = "gepa_missing";
    state->rollout_count = 10 * round;
    JsonObject details;
    details[round == 1 ? "first" : "second"] = true;
    auto persisted = persist_gepa_run_state(*context, *state, GepaCursorPhase::SeedFullTrain, "completed",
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
  EXPECT_EQ(state->cursor.state_history.size(), 1u);
}

TEST_F(RunStateTest, StateHistoryThatIsNotAnArrayIsAJsonErrorAndLeavesTheMachine) {
  auto context = open();
  ASSERT_TRUE(context);
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  ASSERT_TRUE(persist_gepa_run_state(*context, *state, GepaCursorPhase::SeedFullTrain, "completed",
                                     std::nullopt, {}, env_));
  // A stored cursor whose history is an object.
  state->cursor.state_history = Json::object();
  GepaCursorSave save;
  save.run_id = "run-p";
  save.phase = GepaCursorPhase::SeedFullTrain;
  save.status = "completed";
  ASSERT_TRUE(save_gepa_cursor(context->workspace, state->cursor, save, env_));
  auto before = context->state_machine.history();
  auto restored = restore_gepa_run_state(*context);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().error_code(), "tavro_optimizer_json_error");
  EXPECT_EQ(context->state_machine.history(), before);
}

}  // namespace
}  // namespace tavro_gepa
