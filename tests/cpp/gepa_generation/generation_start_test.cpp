/*
 * Checks how a generation starts: stop conditions are tested first, and then the loop either ends
 * in "pre_heldout" with its stop recorded, or a proposer job is planned for a parent and the
 * cursor waits on it. The predicate tests call the stop functions directly on copies of the state.
 * The others drive advance_generation_start with a scripted planner and mostly read the result
 * back from storage, because a later step resumes from what was persisted. Settings go into
 * config_ before open(), or into context_->config after it.
 */
#include "tavro_gepa/generation/generation_start.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "phase_machine_test_support.hpp"
#include "tavro_gepa/finalize/terminal_summaries.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;
using Stop = GenerationStopCondition;

// Adds a scripted planner to the generation fixture, together with logs of what it was asked.
// Empty logs show that a step ended before planning, or before the round was recorded.
class GenerationStartTest : public GenerationTest {
 protected:
  // Candidate `index` of generation `generation` with a heldout reward.
  CandidateRecord scored(int index, std::uint64_t generation, std::optional<double> heldout) {
    // Generation 0 stands for the seed and gets no parent; later generations share a dummy parent
    // id.
    CandidateRecord c = candidate_with("c" + std::to_string(index),
                                       generation == 0 ? std::nullopt
                                                       : std::optional<std::string>("parent"));
    // The seed carries no "generation" entry, yet its value still serves as the baseline of the
    // no-improvement tests. Proposals need the entry to be counted.
    if (generation != 0) c.acceptance_metadata["generation"] = generation;
    c.heldout_reward = heldout;
    return c;
  }
  void script_proposer_job() {
    // Returns fixed ids, so the tests can follow them into the cursor, the active evaluation and
    // the round details.
    services_.plan_proposer_runtime_job = [this](GepaRunContext&, const GepaRunState&,
                                                 const GepaStepResources&, std::size_t parent)
        -> Result<PlannedProposerJob> {
      planned_parents_.push_back(parent);
      return PlannedProposerJob{"effect:job-1", "effect-1", "reservation-1"};
    };
    // The generation and parent arrive both as arguments and inside the details; the two copies
    // have to agree.
    services_.record_proposer_round_started = [this](GepaRunContext&, std::string_view job,
                                                     std::uint64_t generation,
                                                     std::string_view parent, const Json& details)
        -> Result<void> {
      round_details_.push_back(details);
      EXPECT_EQ(job, "effect:job-1");
      EXPECT_EQ(details["generation"], generation);
      EXPECT_EQ(details["parent_candidate_id"], parent);
      return {};
    };
  }
  std::vector<std::size_t> planned_parents_;
  std::vector<Json> round_details_;
};

// Each case changes a fresh configuration and state and names the stop expected, or none. Several
// cases also hold a second figure that must not decide the result.
TEST_F(GenerationStartTest, StopConditionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(TavroOptimizerConfig&, GepaRunState&)> set;
    std::optional<Stop> stop;
  } cases[] = {
      {"none", [](auto&, auto&) {}, std::nullopt},
      {"generations first",
       [](auto& c, auto& s) {
         // Reaching the limit is enough: generation 2 of 2 stops, and for the same reason a limit
         // of 0 stops before any round. The 1000 rollouts do not change which stop is reported.
         c.gepa.max_generations = 2;
         s.cursor.generation = 2;
         s.rollout_count = 1000;
       },
       Stop::Generations},
      {"max_generations 0", [](auto& c, auto&) { c.gepa.max_generations = 0; }, Stop::Generations},
      {"total rollouts", [](auto& c, auto& s) { c.gepa.max_total_rollouts = 10; s.rollout_count = 10; },
       Stop::Rollouts},
      {"train rollouts win over total",
       [](auto& c, auto& s) {
         c.gepa.max_train_rollouts = 5;
         s.rollout_count = 5;
       },
       Stop::Rollouts},
      {"train rollouts below",
       [](auto& c, auto& s) {
         // A train limit takes the place of the total here: 10 rollouts are past the total of 3,
         // but below the train limit of 50, so the loop goes on.
         c.gepa.max_total_rollouts = 3;
         c.gepa.max_train_rollouts = 50;
         s.rollout_count = 10;
       },
       std::nullopt},
      {"cost reached", [](auto& c, auto& s) { c.gepa.max_cost_usd = 1.0; s.cost_usd = 1.0; },
       Stop::Cost},
      {"unknown ledger cost",
       [](auto& c, auto& s) {
         // The known cost of 0.1 is far below the limit, but an entry without a cost means the
         // real spending is unknown, so a run with a cost limit stops.
         c.gepa.max_cost_usd = 1.0;
         s.cost_usd = 0.1;
         s.usage_ledger = {ledger_cost(0.1), ledger_cost(std::nullopt)};
       },
       Stop::Cost},
      {"negative ledger cost",
       [](auto& c, auto& s) {
         // A negative cost is no more usable than a missing one and stops the run too, instead of
         // lowering the sum.
         c.gepa.max_cost_usd = 1.0;
         s.usage_ledger = {ledger_cost(-0.5)};
       },
       Stop::Cost},
      {"no cost budget ignores unknown costs",
       [](auto& c, auto& s) {
         // A limit of 0 means no cost limit, so neither 50 spent nor an unknown entry matters.
         c.gepa.max_cost_usd = 0.0;
         s.cost_usd = 50.0;
         s.usage_ledger = {ledger_cost(std::nullopt)};
       },
       std::nullopt},
      {"threshold on heldout",
       [this](auto& c, auto& s) {
         c.gepa.score_threshold_value = 0.8;
         s.candidates = {scored(0, 0, 0.9)};
       },
       Stop::ScoreThreshold},
      {"threshold default metric without heldout",
       [this](auto& c, auto& s) {
         // The default metric is the heldout reward, and a missing one is not replaced by the
         // train reward: 0.9 is past 0.1, yet nothing stops.
         c.gepa.score_threshold_value = 0.1;
         s.candidates = {scored(0, 0, std::nullopt)};
         s.candidates.mutable_at(0).train_reward = 0.9;
       },
       std::nullopt},
      {"threshold on train metric",
       [this](auto& c, auto& s) {
         // Equality counts as reached: a train reward of 0.5 meets a threshold of 0.5.
         c.gepa.score_threshold_value = 0.5;
         c.gepa.score_threshold_metric = "train_reward";
         s.candidates = {scored(0, 0, std::nullopt)};
         s.candidates.mutable_at(0).train_reward = 0.5;
       },
       Stop::ScoreThreshold},
      {"threshold on a train metric written with capitals, blanks and a dash",
       [this](auto& c, auto& s) {
         // The configured name is normalized before use: blanks trimmed, letters lowered and the
         // dash read as an underscore, which gives "train_reward".
         c.gepa.score_threshold_value = 0.5;
         c.gepa.score_threshold_metric = " Train-Reward ";
         s.candidates = {scored(0, 0, std::nullopt)};
         s.candidates.mutable_at(0).train_reward = 0.5;
       },
       Stop::ScoreThreshold},
      {"no improvement",
       [this](auto& c, auto& s) {
         // Generation 2 is past the window of 1 and well below the limit of 10, so only the window
         // can stop it: generation 1 has 0.4 against the seed's 0.5.
         c.gepa.max_generations = 10;
         c.gepa.no_improvement_generations = 1;
         s.cursor.generation = 2;
         s.candidates = {scored(0, 0, 0.5), scored(1, 1, 0.4)};
       },
       Stop::NoImprovement},
  };
  open();
  for (const auto& c : cases) {
    // The setters write into the context's own configuration, since that is what the function
    // reads. Restoring it and copying the state keeps one case's limits out of the next.
    context_->config = config_;
    GepaRunState state = *state_;
    c.set(context_->config, state);
    EXPECT_EQ(generation_stop_condition(*context_, state), c.stop) << c.name;
  }
}

TEST_F(GenerationStartTest, NoImprovementWindows) {
  // `n` is the window and `values` pairs a generation with its heldout reward. The last n
  // generations that have a value must beat the best before them. In the first case 0.6 and 0.55
  // do not beat the earlier 0.6, so the stop is reached; in the second 0.61 does. Generations
  // without a value are skipped, so with n = 1 the sixth case compares 0.4 with 0.5. NaN counts as
  // no value, which leaves the last case with too few.
  struct Case {
    std::uint64_t n, generation;
    std::vector<std::pair<std::uint64_t, std::optional<double>>> values;
    bool reached;
  } cases[] = {
      {2, 4, {{0, 0.5}, {1, 0.6}, {2, 0.6}, {3, 0.55}}, true},
      {2, 4, {{0, 0.5}, {1, 0.6}, {2, 0.6}, {3, 0.61}}, false},
      {2, 2, {{0, 0.5}, {1, 0.4}, {2, 0.4}}, false},  // the generation must exceed N
      {0, 9, {{0, 0.5}, {1, 0.4}}, false},
      {2, 5, {{0, 0.5}, {1, 0.4}}, false},              // at most N generations with a value
      {1, 5, {{0, 0.5}, {1, std::nullopt}, {2, 0.4}}, true},
      {1, 5, {{0, NAN}, {1, 0.4}}, false},
  };
  open();
  for (const auto& c : cases) {
    context_->config.gepa.no_improvement_generations = c.n;
    GepaRunState state = *state_;
    state.cursor.generation = c.generation;
    int i = 0;
    // The running index only makes the candidate ids distinct; the generation comes from the case.
    for (auto [generation, value] : c.values) state.candidates.push_back(scored(i++, generation, value));
    EXPECT_EQ(no_improvement_reached(*context_, state), c.reached) << c.n << "/" << c.generation;
  }
  // A proposal without "generation" in its acceptance metadata is left out.
  context_->config.gepa.no_improvement_generations = 1;
  GepaRunState state = *state_;
  state.cursor.generation = 3;
  state.candidates = {scored(0, 0, 0.5), scored(1, 1, 0.4)};
  // Without this entry only the seed's value remains, and one generation is not more than the
  // window of 1, so there is nothing to compare.
  state.candidates.mutable_at(1).acceptance_metadata.clear();
  EXPECT_FALSE(no_improvement_reached(*context_, state));
  context_->config.gepa.no_improvement_metric = "train_score";
  state.candidates = {scored(0, 0, 0.9), scored(1, 1, 0.9)};
  // Equal train rewards are no improvement, so the stop is reached.
  state.candidates.mutable_at(0).train_reward = 0.5;
  state.candidates.mutable_at(1).train_reward = 0.5;
  EXPECT_TRUE(no_improvement_reached(*context_, state));
  context_->config.gepa.no_improvement_metric = "Train-Score";
  EXPECT_TRUE(no_improvement_reached(*context_, state));
}

// The "_score" and "_reward" names are aliases, and a metric the candidate lacks gives no value.
// Matching is exact: "Train_Score" is unknown here, although the stop conditions accept such
// spellings in the configuration.
TEST(CandidateMetricScoreTest, KnownNamesOnly) {
  CandidateRecord c;
  c.train_reward = 0.25;
  EXPECT_EQ(candidate_metric_score(c, "train_score"), 0.25);
  EXPECT_EQ(candidate_metric_score(c, "train_reward"), 0.25);
  EXPECT_FALSE(candidate_metric_score(c, "heldout_reward").has_value());
  c.heldout_reward = 0.75;
  EXPECT_EQ(candidate_metric_score(c, "heldout_score"), 0.75);
  EXPECT_FALSE(candidate_metric_score(c, "score").has_value());
  EXPECT_FALSE(candidate_metric_score(c, "Train_Score").has_value());
}

// Both halves are needed: the defaults give no warning, a limit of 2.0 alone gives one, and an
// estimate per proposal removes it again.
TEST(UnpricedCostLimitTest, WarnsOnlyForACostLimitWithoutEstimate) {
  auto config = TavroOptimizerConfig::defaults();
  EXPECT_FALSE(unpriced_cost_limit_warning(config).has_value());
  config.gepa.max_cost_usd = 2.0;
  EXPECT_TRUE(unpriced_cost_limit_warning(config).has_value());
  config.gepa.proposer_estimated_cost_usd = 0.01;
  EXPECT_FALSE(unpriced_cost_limit_warning(config).has_value());
}

// No proposer job is scripted and the run is not moved to Ready, because the stop is decided
// before either is needed.
TEST_F(GenerationStartTest, StopConditionEndsTheLoopWithPreHeldout) {
  config_.gepa.max_generations = 0;
  open();
  state_->candidates = {candidate_with("s")};
  auto outcome = advance_generation_start(*context_, *state_, resources(), services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "pre_heldout"));
  EXPECT_EQ(checkpoints().front().kind, "pre_heldout");
}

TEST_F(GenerationStartTest, NoRoundStartsThatTheBudgetLeftCannotMeasure) {
  // Four train rows, minibatches of two: a round's candidate needs its two minibatch rollouts,
  // and two more for the parent's reference unless the parent has scores on those rows.
  struct Case {
    const char* name;
    // With a limit of 10, a count of 6 leaves 4 rollouts, just enough for 2 + 2, while 7 leaves 3
    // and stops. With the reference known only 2 are needed, so 8 passes and 9 stops. In the
    // ledger case the count leaves 10, but the ledger's 3 is the smaller figure and decides.
    std::uint64_t rollout_count;
    std::optional<std::uint64_t> ledger;
    bool parent_reference_known;
    bool stops;
  } cases[] = {
      {"budget holds the minibatch and the reference", 6, std::nullopt, false, false},
      {"one rollout short of the reference", 7, std::nullopt, false, true},
      {"the ledger is shorter than the limit", 0, 3, false, true},
      {"a known reference takes nothing", 8, std::nullopt, true, false},
      {"one rollout short of the minibatch", 9, std::nullopt, true, true},
  };
  config_.gepa.max_generations = 5;
  config_.gepa.minibatch_size = 2;
  config_.gepa.max_train_rollouts = 10;
  std::vector<Json> train;
  for (const char* id : {"e1", "e2", "e3", "e4"}) train.push_back(Json{{"id", id}});
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run id per case keeps the state stored by one case from being restored in another.
    config_.run.run_id = "budget-" + std::to_string(run++);
    open();
    move_run(RS::Ready);
    script_proposer_job();
    planned_parents_.clear();
    GepaStepResources r = resources(train);
    // All four rows are in the pool, so the sampler has to choose which two make up the minibatch.
    r.minibatch_rows = train;
    CandidateRecord seed = candidate_with("s");
    seed.train_reward = 0.5;
    // Train scores on every row do not make the reference known: the first three cases have them
    // and are still charged for it. Only the sensor frames added below remove that cost.
    for (const Json& row : train) {
      const std::string id = row["id"];
      seed.train_scores.push_back({id, id, 0.5});
    }
    if (c.parent_reference_known) {
      // Has to draw the same rows as the step under test, hence the minibatch size of 2 and
      // generation 1 that this test sets. Frames on other rows would leave the reference unknown.
      for (const Json& row : minibatch_rows(r.minibatch_rows, config_.gepa.batch_sampler, 2, 1, 0,
                                            config_.gepa.proposals_per_generation)) {
        SensorFrame frame;
        frame.example_id = row["id"];
        // The train split and the parent reference stage mark the frame as a reference measurement
        // of this example.
        frame.split = config_.taskset.train_split;
        frame.evaluation_stage = std::string(kStageParentMinibatchReference);
        frame.reward = 0.5;
        seed.sensor_frames.push_back(frame);
      }
    }
    state_->candidates = {seed};
    state_->cursor.generation = 1;
    state_->rollout_count = c.rollout_count;
    ledger_ = c.ledger;
    auto outcome = advance_generation_start(*context_, *state_, r, services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    if (!c.stops) {
      // A round that fits the budget plans exactly one job and leaves no stop behind.
      EXPECT_EQ(planned_parents_.size(), 1u);
      EXPECT_FALSE(recorded_stop_value(state_->stopper_states.all()));
      continue;
    }
    EXPECT_TRUE(planned_parents_.empty());
    EXPECT_EQ(outcome->action, GepaTickAction::phase_moved(config_.run.run_id, "pre_heldout"));
    // The budget is spent for the loop although the count is short of the limit: the run ends
    // with the rollout limit's stop, recorded when it was applied.
    EXPECT_EQ(recorded_stop_value(state_->stopper_states.all()),
              (Json{{"kind", "max_rollouts"}, {"n", 10}}));
    // Restoring shows that the stop was persisted with the phase move and not just set in memory.
    auto stored = restore_gepa_run_state(*context_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(recorded_stop_value(stored->stopper_states.all()),
              (Json{{"kind", "max_rollouts"}, {"n", 10}}));
  }
}

TEST_F(GenerationStartTest, TheStopAppliedIsRecordedAsItHeldThen) {
  // At the loop's end no improvement holds; by the run's end the heldout rewards and rollouts
  // of the last phase would make a guess from the final state name another stop.
  config_.gepa.max_generations = 10;
  config_.gepa.no_improvement_generations = 1;
  config_.gepa.no_improvement_metric = "train_score";
  // The threshold looks at the heldout reward, which no candidate has yet, so it cannot stop the
  // loop here. It is what a later guess would wrongly name once 0.9 is set below.
  config_.gepa.score_threshold_value = 0.8;
  open();
  // Generation 2 exceeds the window of 1, and generation 1's train reward of 0.4 does not beat the
  // seed's 0.5.
  state_->cursor.generation = 2;
  state_->candidates = {scored(0, 0, std::nullopt), scored(1, 1, std::nullopt)};
  state_->candidates.mutable_at(0).train_reward = 0.5;
  state_->candidates.mutable_at(1).train_reward = 0.4;
  auto outcome = advance_generation_start(*context_, *state_, resources(), services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "pre_heldout"));
  // The record keeps the metric and the window that applied, so naming the stop later needs no
  // recomputation from candidates.
  const Json expected{{"kind", "no_improvement"}, {"metric", "train_score"}, {"generations", 1}};
  EXPECT_EQ(recorded_stop_value(state_->stopper_states.all()), expected);
  // A heldout reward past the threshold later does not change what stopped the loop.
  state_->candidates.mutable_at(0).heldout_reward = 0.9;
  EXPECT_EQ(recorded_stop_value(state_->stopper_states.all()), expected);
}

// Follows one planned job through the outcome, the run state machine, the stored cursor and the
// active evaluation. All of them must carry the same ids, since the waiting step has only these to
// find the job and its reservation again.
TEST_F(GenerationStartTest, PlansTheProposerJobAndPersistsProposerWaiting) {
  config_.gepa.max_generations = 3;
  open();
  move_run(RS::Ready);
  script_proposer_job();
  CandidateRecord seed = candidate_with("s");
  seed.train_reward = 0.5;
  seed.train_scores = {{"e1", "e1", 0.5}};
  state_->candidates = {seed};
  state_->cursor.generation = 1;
  // Comes back below as parent_pool_version, which ties the job to the pool its parent was chosen
  // from.
  state_->cursor.pipeline_state.pool_version = 4;
  auto train = std::vector<Json>{Json{{"id", "e1"}}};
  auto outcome = advance_generation_start(*context_, *state_, resources(train), services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::runtime_job_planned("run-g", "effect:job-1"));
  EXPECT_EQ(outcome->message, "planned proposer job");
  EXPECT_EQ(planned_parents_, std::vector<std::size_t>{0});
  ASSERT_EQ(round_details_.size(), 1u);
  EXPECT_EQ(round_details_[0]["runtime_effect_id"], "effect-1");
  EXPECT_EQ(round_details_[0]["model"], context_->config.proposer.model
                                            ? Json(*context_->config.proposer.model)
                                            : Json(nullptr));
  // Planning moves the run from Ready to Proposing, with one logged message.
  EXPECT_EQ(context_->state_machine.state(), RS::Proposing);
  EXPECT_EQ(log_rows("run").back().metadata["message"], "Proposer started");

  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, GepaCursorPhase::ProposerWaiting);
  EXPECT_EQ(stored->cursor.pending_job_id, "effect:job-1");
  EXPECT_EQ(stored->cursor.pending_effect_id, "effect-1");
  EXPECT_EQ(stored->cursor.pending_reservation_ids, std::vector<std::string>{"reservation-1"});
  EXPECT_EQ(stored->cursor.pipeline_state.parent_pool_version, 4u);
  EXPECT_EQ(stored->cursor.pipeline_state.parent_candidate_id, seed.candidate_id);
  // Reading can fail or find nothing, so both layers are checked before the evaluation is used.
  auto evaluation = read_active_evaluation(*stored);
  ASSERT_TRUE(evaluation && evaluation->has_value());
  EXPECT_EQ((*evaluation)->stage, "proposer");
  EXPECT_EQ((*evaluation)->candidate_id, seed.candidate_id);
  EXPECT_EQ((*evaluation)->planned_job_id, "effect:job-1");
  EXPECT_EQ((*evaluation)->reservation_id, "reservation-1");
  EXPECT_EQ((*evaluation)->generation, 1u);
  // A proposer evaluation covers no dataset rows; it only tracks the job and its parent.
  EXPECT_TRUE((*evaluation)->row_ids.empty());
  auto cursor = context_->workspace.latest_checkpoint("run-g", "gepa_cursor");
  ASSERT_TRUE(cursor && cursor->has_value());
  EXPECT_EQ((*cursor)->status, "planned");

  // A retried step in "proposing" makes no second "proposer_started" move.
  const auto history = context_->state_machine.history().size();
  // The machine is already in Proposing, so the repeated step succeeds without adding to the
  // history.
  ASSERT_TRUE(advance_generation_start(*context_, *state_, resources(train), services_));
  EXPECT_EQ(context_->state_machine.history().size(), history);
}

TEST_F(GenerationStartTest, PlannerErrorLeavesTheStoredPhase) {
  config_.gepa.max_generations = 3;
  open();
  move_run(RS::Ready);
  script_proposer_job();
  // Has to come after script_proposer_job(), which would otherwise overwrite this failing planner.
  // The recorder it installed stays in place and shows whether a round was announced.
  services_.plan_proposer_runtime_job = [](GepaRunContext&, const GepaRunState&,
                                           const GepaStepResources&, std::size_t)
      -> Result<PlannedProposerJob> { return fail(OptimizerError::Invariant{"no plan"}); };
  CandidateRecord seed = candidate_with("s");
  seed.train_reward = 0.5;
  seed.train_scores = {{"e1", "e1", 0.5}};
  state_->candidates = {seed};
  auto outcome = advance_generation_start(*context_, *state_, resources({Json{{"id", "e1"}}}),
                                          services_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "optimizer invariant violated: no plan");
  // The planner runs before the round is recorded and before any checkpoint, so its error passes
  // through unchanged and leaves nothing half written.
  EXPECT_TRUE(round_details_.empty());
  EXPECT_TRUE(checkpoints().empty());
}

}  // namespace
}  // namespace tavro_gepa
