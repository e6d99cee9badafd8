#include "tavro_gepa/run/limit_update.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;
using namespace std::chrono_literals;

class LimitUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
    auto config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = "run_l";
    config.run.output_dir = dir_.path() / "runs";
    auto opened = open_gepa_run_context(std::move(config), {}, env_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    context_.emplace(std::move(*opened));
  }

  std::size_t estimate_events() {
    std::size_t n = 0;
    for (const auto& r : context_->events.records()) n += r.event_type == kLimitEstimateEvent;
    return n;
  }

  tp::test_support::TempDir dir_{"limit_update"};
  tp::FakeEnv env_;
  std::optional<GepaRunContext> context_;
};

TEST_F(LimitUpdateTest, ProjectsFromTheWorkspaceAndKeepsTheThrottleInTheContext) {
  auto snapshot = project_gepa_run_limits(context_->workspace, context_->config, env_);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  bool generations = false;
  for (const auto& status : snapshot->limits) {
    generations = generations || status.definition.limit_id == "run_l:generations";
  }
  EXPECT_TRUE(generations);

  auto update = update_gepa_limit_estimate(*context_, 3, env_);
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_TRUE(update->projected);
  EXPECT_FALSE(update->warning);
  ASSERT_TRUE(context_->last_limit_projection_at);
  EXPECT_EQ(context_->last_limit_projection_sequence, 3u);
  // Without an estimate on the feed the run is not throttled yet.
  auto again = update_gepa_limit_estimate(*context_, 4, env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->projected, estimate_events() == 0);
}

// The counters a persister hands over must project exactly what the stored cursor would.
TEST_F(LimitUpdateTest, CountersOfTheStoredCursorProjectAsTheStoredCursorDoes) {
  GepaCursor cursor;
  cursor.generation = 2;
  cursor.candidates = Json::array({Json::object(), Json::object(), Json::object()});
  GepaCursorSave save;
  save.run_id = "run_l";
  save.phase = GepaCursorPhase::GenerationStart;
  save.status = "running";
  auto saved = save_gepa_cursor(context_->workspace, cursor, save, env_);
  ASSERT_TRUE(saved) << saved.error().to_string();
  auto read = project_gepa_run_limits(context_->workspace, context_->config, env_);
  auto given = project_gepa_run_limits(context_->workspace, context_->config, env_,
                                       GepaCursorCounters{2, 3});
  auto other = project_gepa_run_limits(context_->workspace, context_->config, env_,
                                       GepaCursorCounters{0, 0});
  ASSERT_TRUE(read && given && other);
  EXPECT_EQ(tp::record::to_json(*given), tp::record::to_json(*read));
  // The counters do reach the projection, so the case above is not vacuous.
  EXPECT_NE(tp::record::to_json(*other), tp::record::to_json(*read));
}

TEST_F(LimitUpdateTest, RunWithoutLimitsIsAWarning) {
  auto statement = context_->workspace.connection().prepare("DELETE FROM run_limits WHERE run_id = ?1");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, std::string_view("run_l")));
  ASSERT_TRUE(statement->run());
  auto update = update_gepa_limit_estimate(*context_, 1, env_);
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_FALSE(update->projected);
  ASSERT_TRUE(update->warning);
  EXPECT_NE(update->warning->find("run_limits"), std::string::npos) << *update->warning;
  EXPECT_EQ(estimate_events(), 0u);
}

}  // namespace
}  // namespace tavro_gepa
