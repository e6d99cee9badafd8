/*
 * These tests report finished jobs through emit_runtime_job_completed_event against a run context
 * opened in a temporary directory. The fixture pairs that context with a run state that has an
 * evaluation in progress. One call leaves traces in two places, and the tests check both: entity
 * states and rows in the transition log, and a completion event in the event stream. Reporting the
 * same proposer job twice is refused, so a test needs a new job id for each report it expects to
 * succeed.
 */
#include "tavro_gepa/telemetry/job_completion.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;

class JobCompletionTest : public ::testing::Test {
 protected:
  // The environment must point into the temporary directory before the context is opened, since
  // opening takes env_. The active evaluation set last supplies the generation 2, parent seed_0
  // and stage that the tests later look for in events and rows.
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
    auto config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = "run_t";
    config.run.output_dir = dir_.path() / "runs";
    config.proposer.model = "prop-model";
    auto opened = open_gepa_run_context(std::move(config), {}, env_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    context_.emplace(std::move(*opened));
    state_.cursor = GepaCursor::create("run_t");
    GepaActiveEvaluation active;
    active.generation = 2;
    active.stage = "candidate_minibatch";
    active.proposal_index = 1;
    active.parent_id = "seed_0";
    state_.active_evaluation = active;
  }

  // Gives at most one state, the latest. "proposer" is a shorthand for the round of job_p; another
  // name is taken as a rollout's entity id. A failed lookup or an unknown entity gives an empty
  // list, so the comparison in the test fails instead of crashing.
  std::vector<std::string> moves(std::string_view entity) {
    std::vector<std::string> out;
    // The latest state is all the sink exposes; the events tell the rest.
    auto state = context_->transition_log.sink().latest_state(entity == "proposer" ? "proposer_round" : "rollout",
                                                             entity == "proposer" ? "job_p" : entity);
    if (state && *state) out.push_back(**state);
    return out;
  }

  // Needs at least one recorded event, since back() on an empty list is undefined.
  tp::EventStreamRecord last_event() { return context_->events.records().back(); }

  // Declared before context_, so the directory and the environment outlive it: members are
  // destroyed in reverse order.
  tp::test_support::TempDir dir_{"job_completion"};
  tp::FakeEnv env_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
};

// The payload carries one key the event keeps, runtime_effect_id, and one it drops, lane. No cost
// was set, so cost_usd is null and not 0, yet the cost source still comes from the response's
// usage. Throughput is 120 tokens / 2.0 seconds = 60.
TEST_F(JobCompletionTest, ProposerJobWalksItsRoundAndReportsCostSource) {
  RuntimeProposerOutcome proposer;
  proposer.backend = "scripted";
  proposer.response = Json{{"usage", {{"cost_source", "estimated_by_provider"}}}};
  proposer.usage.total_tokens = 120;
  const JsonObject payload{{"runtime_effect_id", "effect_1"}, {"lane", 3}};
  ASSERT_TRUE(emit_runtime_job_completed_event(*context_, state_, "job_p", payload, proposer, 2.0,
                                               env_));
  EXPECT_EQ(moves("proposer"), std::vector<std::string>{"closed"});
  const Json fields = last_event().fields;
  EXPECT_EQ(last_event().event_type, "runtime.job.completed");
  EXPECT_EQ(fields["runtime_kind"], "proposer");
  EXPECT_EQ(fields["runtime_effect_id"], "effect_1");
  EXPECT_FALSE(fields.contains("lane"));
  EXPECT_EQ(fields["cost_usd"], nullptr);
  EXPECT_EQ(fields["cost_source"], "estimated_by_provider");
  EXPECT_EQ(fields["model"], "prop-model");
  EXPECT_EQ(fields["generation"], 2);
  EXPECT_EQ(fields["active_stage"], "candidate_minibatch");
  EXPECT_EQ(fields["tokens_per_second"], 60.0);

  // A closed round refuses "returned": the call fails before any event.
  const std::size_t events = context_->events.records().size();
  EXPECT_FALSE(emit_runtime_job_completed_event(*context_, state_, "job_p", payload, proposer, 2.0,
                                                env_));
  EXPECT_EQ(context_->events.records().size(), events);
}

// The round's rows name the generation and parent of the evaluation in progress, and none
// when no evaluation is in progress.
TEST_F(JobCompletionTest, ProposerRoundRowsCarryTheActiveGenerationAndParent) {
  // `parent` is both the input set on the active evaluation and the value expected in the rows;
  // `active` false removes the evaluation.
  struct Case {
    const char* job_id;
    bool active;
    std::optional<std::string> parent;
    std::optional<std::int64_t> generation;
  };
  // The case without an evaluation must stay last: it resets active_evaluation, which an active
  // case after it would dereference.
  const Case cases[] = {{"job_a", true, "seed_0", 2},
                        {"job_b", true, std::nullopt, 2},
                        {"job_c", false, std::nullopt, std::nullopt}};
  RuntimeProposerOutcome proposer;
  proposer.backend = "scripted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    if (c.active) {
      state_.active_evaluation->parent_id = c.parent;
    } else {
      state_.active_evaluation.reset();
    }
    ASSERT_TRUE(emit_runtime_job_completed_event(*context_, state_, c.job_id, {}, proposer, 1.0,
                                                 env_));
    // The log is read back from the run directory and holds the rows of earlier cases too, hence
    // the filter on the job id.
    auto rows = tp::fsm::TransitionLog::read_run_dir(context_->artifact_paths.run_dir);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::size_t seen = 0;
    for (const auto& row : *rows) {
      if (row.entity_id != c.job_id) continue;
      ++seen;
      EXPECT_EQ(row.generation, c.generation) << row.to_state;
      EXPECT_EQ(row.parent_id, c.parent) << row.to_state;
    }
    // Without this, a job that logged no rows would pass the loop unchecked.
    EXPECT_GT(seen, 0u);
  }
}

// Outcome 0 was dispatched and ends "completed"; outcome 1 is a cache hit, has no dispatch time
// and ends "cached". Their entity ids are the job id plus the outcome's index in four digits.
TEST_F(JobCompletionTest, BatchLogsOneSpanPerOutcome) {
  RuntimeRolloutBatchOutcome batch;
  for (int i = 0; i < 2; ++i) {
    RuntimeRolloutOutcome o;
    o.candidate_id = "cand_" + std::to_string(i);
    o.stage = "candidate_minibatch";
    o.example_id = "ex_" + std::to_string(i);
    o.cache_hit = i == 1;
    if (i == 0) o.dispatch_wall_seconds = 1.5;
    o.provider_cost_usd = 0.1;
    batch.outcomes.push_back(o);
  }
  ASSERT_TRUE(emit_runtime_job_completed_event(*context_, state_, "job_b", {}, batch, 2.0, env_));
  EXPECT_EQ(moves("job_b:rollout:0000"), std::vector<std::string>{"completed"});
  EXPECT_EQ(moves("job_b:rollout:0001"), std::vector<std::string>{"cached"});
  const auto& completed = context_->events.records();
  // Searched by type, so the test does not depend on the completion event being the last record.
  const auto it = std::find_if(completed.begin(), completed.end(), [](const auto& r) {
    return r.event_type == "runtime.job.completed";
  });
  ASSERT_NE(it, completed.end());
  EXPECT_EQ(it->fields["runtime_kind"], "rollout_batch");
  EXPECT_EQ(it->fields["rollout_count"], 2);
  EXPECT_EQ(it->fields["cache_hits"], 1);
  // The controller has not started: its limit 0 is raised to the configured minimum.
  EXPECT_EQ(it->fields["configured_rollout_workers"], 1);
}

// With adaptive concurrency on, the limit 12 is held within 2 to 8 and gives 8. With it off, the
// limit is ignored and the fixed worker count 0 is raised to 1.
TEST_F(JobCompletionTest, WorkerCountClampsTheAdaptiveLimit) {
  // A copy, so the changes below leave the context's own config as it was.
  auto gepa = context_->config.gepa;
  gepa.pipeline.adaptive_rollout_concurrency.min = 2;
  gepa.pipeline.adaptive_rollout_concurrency.max = 8;
  state_.cursor.pipeline_state.adaptive_rollout_concurrency.current_limit = 12;
  EXPECT_EQ(configured_rollout_workers(gepa, state_), 8u);
  gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  gepa.pipeline.workers.rollout = 0;
  EXPECT_EQ(configured_rollout_workers(gepa, state_), 1u);
}

}  // namespace
}  // namespace tavro_gepa
